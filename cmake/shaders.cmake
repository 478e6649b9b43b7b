# Built-in shaders: every shaders/<name>.vert with its shaders/<name>.frag is
# compiled to SPIR-V by glslangValidator and cooked by jx_shader_cook into a
# shader-variant blob asset, "cooked/shaders/<name>_vulkan.jxa", which the
# jx library carries as data (see src/engine/gpu/gpu_shader_variant.h).
find_program(JX_GLSLANG glslangValidator REQUIRED)
file(GLOB JX_SHADER_PROGRAMS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shaders/*.vert)
# Shared bodies several programs include (GL_GOOGLE_include_directive).
file(GLOB JX_SHADER_INCLUDES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shaders/*.glsl)
add_executable(jx_shader_cook ${CMAKE_SOURCE_DIR}/cmake/shader_cook.cpp)
target_include_directories(jx_shader_cook PRIVATE ${CMAKE_SOURCE_DIR}/src)
set(_jx_spv "")
set(_jx_cook_args "")
foreach(_vert ${JX_SHADER_PROGRAMS})
  get_filename_component(_name ${_vert} NAME_WE)
  foreach(_stage vert frag)
    set(_src ${CMAKE_SOURCE_DIR}/shaders/${_name}.${_stage})
    set(_out ${CMAKE_BINARY_DIR}/shaders/${_name}.${_stage}.spv)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${JX_GLSLANG} -V --quiet --target-env vulkan1.3 -o ${_out} ${_src}
      DEPENDS ${_src} ${JX_SHADER_INCLUDES} VERBATIM)
    list(APPEND _jx_spv ${_out})
  endforeach()
  list(APPEND _jx_cook_args ${_name} ${CMAKE_BINARY_DIR}/shaders/${_name}.vert.spv
       ${CMAKE_BINARY_DIR}/shaders/${_name}.frag.spv)
endforeach()
set(JX_BUILTIN_SHADERS_CPP ${CMAKE_BINARY_DIR}/shaders/builtin_shaders.cpp)
add_custom_command(OUTPUT ${JX_BUILTIN_SHADERS_CPP}
  COMMAND jx_shader_cook ${JX_BUILTIN_SHADERS_CPP} ${_jx_cook_args}
  DEPENDS jx_shader_cook ${_jx_spv} VERBATIM)
target_sources(jx PRIVATE ${JX_BUILTIN_SHADERS_CPP})
