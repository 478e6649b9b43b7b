# Registers the CTest tests of a test program: run with
#   cmake -D PROGRAM=<path> -D OUT=<file> -D TIMEOUT=<seconds>
#         -D SECONDS_TABLE=<file> -D SECONDS_COLUMN=<1|2> -P gtest_suites.cmake
# after the program is linked; OUT is a CTest script the test folder includes.
# One test per GoogleTest suite: a suite's tests share one process, as they
# do when the program runs on its own, since starting a process (a GPU
# device, the software rasterizer and its validation layer, the leak
# checker's scan at exit) costs more than most tests. A suite the seconds
# table (suite_seconds.cmake) finds longer than a shard's budget is split
# into shards "<suite>#1", "<suite>#2", ... that name their tests, so that
# CTest can spread it over the cores; every test carries its cost, so CTest
# starts the longest first.
include(${CMAKE_CURRENT_LIST_DIR}/suite_seconds.cmake)
jx_read_suite_seconds("${SECONDS_TABLE}" "${SECONDS_COLUMN}")
# A shard as long as this still costs its process start a small share.
set(shard_budget 25)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with '.', perhaps followed
  # by a comment naming the type parameter; test lines are indented, perhaps
  # followed by a comment naming the value parameter.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("tests_${suite}" "")
  elseif(line MATCHES "^  ([^ ]+)( .*)?$")
    list(APPEND "tests_${suite}" "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(script "")
function(add_one name filter cost)
  string(APPEND script "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${filter}]=])\n")
  string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()
foreach(suite IN LISTS suites)
  jx_suite_seconds("${suite}" cost)
  list(LENGTH "tests_${suite}" count)
  math(EXPR shards "(${cost} + ${shard_budget} - 1) / ${shard_budget}")
  if(shards GREATER count)
    set(shards ${count})
  endif()
  if(shards LESS 2)
    add_one("${suite}" "${suite}.*" ${cost})
    continue()
  endif()
  # Round robin: neighbouring tests are often alike in cost.
  set(i 0)
  foreach(test IN LISTS "tests_${suite}")
    math(EXPR shard "${i} % ${shards} + 1")
    list(APPEND "shard_${shard}" "${suite}.${test}")
    math(EXPR i "${i} + 1")
  endforeach()
  math(EXPR shard_cost "${cost} / ${shards}")
  foreach(shard RANGE 1 ${shards})
    list(JOIN "shard_${shard}" ":" filter)
    add_one("${suite}#${shard}" "${filter}" ${shard_cost})
    set("shard_${shard}" "")
  endforeach()
endforeach()
file(WRITE "${OUT}" "${script}")
