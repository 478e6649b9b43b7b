# Registers one CTest test per GoogleTest suite of a test program: run with
#   cmake -D PROGRAM=<path> -D OUT=<file> -D TIMEOUT=<seconds> -P gtest_suites.cmake
# after the program is linked; OUT is a CTest script the test folder includes.
# A suite's tests share one process, as they do when the program runs on its
# own: starting a process (a GPU device, the software rasterizer and its
# validation layer, the leak checker's scan at exit) costs more than most
# tests, and a test process per test would spend most of the run on it.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with '.', perhaps followed
  # by a comment naming the type parameter; test lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script "add_test([=[${suite}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n")
    string(APPEND script "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
