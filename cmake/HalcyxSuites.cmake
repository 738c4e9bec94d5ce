# Writes one CTest test per test suite of a GoogleTest program (see
# halcyx_test's SUITES), from the program's own list of its tests.
#   cmake -D PROGRAM=<program> -D NAME=<test name prefix> -D OUTPUT=<file>
#         -D EMULATOR=<wrapper or empty> -D TIMEOUT=<seconds> -D LABELS=<labels>
#         -D WORKING_DIRECTORY=<dir> -P HalcyxSuites.cmake
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${errors}${listing}")
endif()

# Suite lines start in the first column and end with a dot, before an
# optional "# TypeParam = ..." comment; test lines are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(command "[==[${PROGRAM}]==]")
if(EMULATOR)
  set(command "[==[${EMULATOR}]==] ${command}")
endif()
set(script "# Written by HalcyxSuites.cmake from ${PROGRAM}\n")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(test "${NAME}/${suite}")
    string(APPEND script
      "add_test([==[${test}]==] ${command} [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${TIMEOUT}"
      " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
    if(LABELS)
      string(APPEND script " LABELS [==[${LABELS}]==]")
    endif()
    string(APPEND script ")\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no test suite")
endif()
file(WRITE "${OUTPUT}" "${script}")
