# Reads tests/suite_seconds.txt (the seconds each test suite took in a CI
# run) for the schedule of the tests; both the test folder and the script
# that registers a test program's suites include it.

# Reads `table`'s figures of `column` (1: the plain build, 2: the build with
# the address and undefined-behaviour sanitizers) into the caller's scope.
macro(jx_read_suite_seconds table column)
  file(STRINGS "${table}" _jx_rows REGEX "^[^#]")
  foreach(_jx_row IN LISTS _jx_rows)
    string(REGEX MATCH "^([^ ]+) ([0-9-]+) ([0-9-]+)$" _jx_ok "${_jx_row}")
    if(NOT _jx_ok)
      message(FATAL_ERROR "${table}: a row reads \"suite seconds seconds\", not \"${_jx_row}\"")
    endif()
    math(EXPR _jx_index "${column} + 1")
    set("_jx_seconds_${CMAKE_MATCH_1}" "${CMAKE_MATCH_${_jx_index}}")
  endforeach()
endmacro()

# The suite's seconds in `out`; 0 for a suite the table does not list or the
# pass leaves out.
function(jx_suite_seconds suite out)
  set(_s "${_jx_seconds_${suite}}")
  if(NOT _s MATCHES "^[0-9]+$")
    set(_s 0)
  endif()
  set(${out} ${_s} PARENT_SCOPE)
endfunction()

# The table's column for the build's sanitizers.
function(jx_suite_seconds_column sanitize out)
  if(sanitize MATCHES "address")
    set(${out} 2 PARENT_SCOPE)
  else()
    set(${out} 1 PARENT_SCOPE)
  endif()
endfunction()
