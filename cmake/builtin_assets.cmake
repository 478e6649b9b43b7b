# The hub's 50 built-in files: cooked at build time by jxcook (tools/jxcook)
# from the fonts scripts/install-deps.sh provides, then linked in as data by
# the library jx_builtin_assets (table in tools/jxcook/builtin_assets.h).
set(JX_DEPS_DIR "$ENV{HOME}/.cache/jx-deps" CACHE PATH "Where scripts/install-deps.sh keeps fetched sources")
set(_jx_rhm ${JX_DEPS_DIR}/red-hat-mono-0.4.1)
set(_jx_inter /usr/share/fonts/opentype/inter/InterDisplay-Medium.otf)
set(_jx_icons /usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf)
set(_jx_font_sources ${_jx_rhm}/400Regular/RedHatMono_400Regular.ttf ${_jx_rhm}/500Medium/RedHatMono_500Medium.ttf
  ${_jx_rhm}/600SemiBold/RedHatMono_600SemiBold.ttf ${_jx_rhm}/700Bold/RedHatMono_700Bold.ttf ${_jx_inter} ${_jx_icons})
foreach(_f ${_jx_font_sources})
  if(NOT EXISTS ${_f})
    message(FATAL_ERROR "Built-in asset source ${_f} is missing: run scripts/install-deps.sh")
  endif()
endforeach()

add_executable(jxcook ${CMAKE_SOURCE_DIR}/tools/jxcook/main_jxcook.cpp)
target_link_libraries(jxcook PRIVATE jx)
set_target_properties(jxcook PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(_jx_builtin_dir ${CMAKE_BINARY_DIR}/builtin_assets)
set(_jx_builtin_s ${_jx_builtin_dir}/builtin_assets.S)
add_custom_command(OUTPUT ${_jx_builtin_s}
  COMMAND jxcook ${_jx_builtin_dir} ${_jx_builtin_s} ${_jx_rhm} ${_jx_inter} ${_jx_icons}
  DEPENDS jxcook ${_jx_font_sources}
  COMMENT "Cooking the built-in fonts, icons and images" VERBATIM)
set_source_files_properties(${_jx_builtin_s} PROPERTIES LANGUAGE ASM)
enable_language(ASM)
add_library(jx_builtin_assets STATIC ${_jx_builtin_s})
target_include_directories(jx_builtin_assets PUBLIC ${CMAKE_SOURCE_DIR}/tools/jxcook)
if(TARGET tolvar-studio)
  target_link_libraries(tolvar-studio PRIVATE jx_builtin_assets)
endif()
if(TARGET test_engine_font)
  target_link_libraries(test_engine_font PRIVATE jx_builtin_assets)
endif()
if(TARGET test_engine_font)
  target_compile_definitions(test_engine_font PRIVATE
    JX_BUILTIN_BODY_TTF="${_jx_rhm}/400Regular/RedHatMono_400Regular.ttf" JX_BUILTIN_DISPLAY_FONT="${_jx_inter}")
endif()
# Every program that may reach the hub links the data (the system compiles
# against the table's header: CMakeLists.txt).
target_link_libraries(jx_support PUBLIC jx_builtin_assets)
