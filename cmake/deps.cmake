# Libraries the system links, all from Debian packages (scripts/install-deps.sh).
# Each line adds one; JX_DEP_LIBS and JX_DEP_INCLUDES collect them.
set(JX_DEP_LIBS "")
set(JX_DEP_INCLUDES "")
macro(jx_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
  list(APPEND JX_DEP_LIBS PkgConfig::${name})
endmacro()
jx_pkg(ZSTD libzstd)
jx_pkg(DEFLATE libdeflate)
# Pictures from outside the program: PNG and JPEG decoders made for hostile input.
jx_pkg(SPNG spng)
jx_pkg(JPEG libjpeg)
jx_pkg(OPENSSL openssl)
jx_pkg(URING liburing)
jx_pkg(UNWIND libunwind)
jx_pkg(DW libdw)
# SDL2 is compiled against but opened at run time (os/os_sdl_linux.cpp), so a
# headless run never maps it; the tests' helpers, which drive SDL's event
# queue themselves, link it.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
list(APPEND JX_DEP_INCLUDES ${SDL2_INCLUDE_DIRS})
jx_pkg(FONTCONFIG fontconfig)
jx_pkg(VULKAN vulkan)
