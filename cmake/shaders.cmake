# Built-in shaders: each program below is a vertex and a fragment stage from
# shaders/, compiled to SPIR-V by glslangValidator with the program's
# defines and cooked by jx_shader_cook into a shader-variant blob asset,
# "cooked/shaders/<name>_vulkan.jxa", which the jx library carries as data
# (see src/engine/gpu/gpu_shader_variant.h). Several programs may share a
# stage's source and differ only in their defines.
find_program(JX_GLSLANG glslangValidator REQUIRED)
# Shared bodies several stages include (GL_GOOGLE_include_directive).
file(GLOB JX_SHADER_INCLUDES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shaders/*.glsl)
add_executable(jx_shader_cook ${CMAKE_SOURCE_DIR}/cmake/shader_cook.cpp)
target_include_directories(jx_shader_cook PRIVATE ${CMAKE_SOURCE_DIR}/src)
set(_jx_spv "")
set(_jx_cook_args "")

# jx_shader_program(NAME VERTEX_SOURCE FRAGMENT_SOURCE [DEFINE...])
function(jx_shader_program name vert frag)
  set(_defines "")
  foreach(_d ${ARGN})
    list(APPEND _defines -D${_d})
  endforeach()
  set(_outs "")
  foreach(_stage vert frag)
    set(_src ${CMAKE_SOURCE_DIR}/shaders/${${_stage}})
    set(_out ${CMAKE_BINARY_DIR}/shaders/${name}.${_stage}.spv)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${JX_GLSLANG} -V --quiet --target-env vulkan1.3 ${_defines} -o ${_out} ${_src}
      DEPENDS ${_src} ${JX_SHADER_INCLUDES} VERBATIM)
    list(APPEND _outs ${_out})
  endforeach()
  set(_jx_spv ${_jx_spv} ${_outs} PARENT_SCOPE)
  set(_jx_cook_args ${_jx_cook_args} ${name} ${_outs} PARENT_SCOPE)
endfunction()

jx_shader_program(msaa_depth_resolve msaa_depth_resolve.vert msaa_depth_resolve.frag)
jx_shader_program(textured_quad textured_quad.vert textured_quad.frag)
jx_shader_program(ui_backdrop_blur ui_atlas_cell.vert ui_backdrop_blur.frag)
jx_shader_program(ui_backdrop_down ui_atlas_cell.vert ui_backdrop_down.frag)
jx_shader_program(ui_shadow_blur ui_atlas_cell.vert ui_shadow_blur.frag)
jx_shader_program(ui_quad ui_quad.vert ui_quad.frag UI_QUAD_PAINTS UI_QUAD_CLIPS)
jx_shader_program(ui_quad_clipped ui_quad.vert ui_quad.frag UI_QUAD_CLIPS)
jx_shader_program(ui_quad_plain ui_quad.vert ui_quad.frag)
jx_shader_program(ui_text ui_text.vert ui_text.frag)
jx_shader_program(ui_text_shadow ui_text_shadow.vert ui_text_shadow.frag)

set(JX_BUILTIN_SHADERS_CPP ${CMAKE_BINARY_DIR}/shaders/builtin_shaders.cpp)
add_custom_command(OUTPUT ${JX_BUILTIN_SHADERS_CPP}
  COMMAND jx_shader_cook ${JX_BUILTIN_SHADERS_CPP} ${_jx_cook_args}
  DEPENDS jx_shader_cook ${_jx_spv} VERBATIM)
target_sources(jx PRIVATE ${JX_BUILTIN_SHADERS_CPP})
