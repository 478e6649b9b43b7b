# Tests of the stand-in web service (tools/webservice); include() this file from the
# top-level CMakeLists.txt. They need python3 (standard library only); the TLS tests and the
# openssl signature cross-check also need the `openssl` tool and are skipped without it.
find_package(Python3 3.9 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME webservice_standin
           COMMAND ${Python3_EXECUTABLE} -B -m unittest -v test_webservice
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../../tests/tools)
  # A limit a loaded machine cannot reach by slowness alone (the suite takes
  # about 12 s on an idle one); its waits are for answers, each with its own.
  set_tests_properties(webservice_standin PROPERTIES TIMEOUT 900 LABELS tools)
else()
  message(WARNING "python3 not found: the web service stand-in tests are not registered")
endif()
