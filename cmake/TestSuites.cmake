# Lists the suites of a GoogleTest program and writes the CTest file that runs each suite as one
# test, all of the suite's tests in one process (test/CMakeLists.txt, VELMORA_TEST_BY_SUITE). Run
# after the program's link:
#
#   cmake -DPROGRAM=FILE -DWORKING_DIRECTORY=DIR -DCTEST_FILE=FILE "-DPROPERTIES=NAME VALUE ..."
#         -P cmake/TestSuites.cmake
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()
# A suite's line starts with its name and a dot ("Suite.", "Instance/Suite.", a typed suite's
# "Suite/0.  # TypeParam = ..."); its tests follow, indented.
string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_/]*\\." suites "${listing}")
set(script "")
foreach(suite IN LISTS suites)
  string(STRIP "${suite}" suite)
  string(REGEX REPLACE "\\.$" "" suite "${suite}")
  string(APPEND script
    "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] ${PROPERTIES})\n")
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test suite:\n${listing}")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
