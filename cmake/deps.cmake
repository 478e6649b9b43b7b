# Libraries the system links, all from Debian packages (scripts/install-deps.sh).
# Each line adds one; JX_DEP_LIBS and JX_DEP_INCLUDES collect them.
set(JX_DEP_LIBS "")
set(JX_DEP_INCLUDES "")
macro(jx_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
  list(APPEND JX_DEP_LIBS PkgConfig::${name})
endmacro()
