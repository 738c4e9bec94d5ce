# Libraries and test programs.
#
# halcyx_library(NAME [STATIC|SHARED|MODULE|OBJECT] [QT] <sources...>)
# One library of the tree: add_library with the arguments given, the source
# root as its public include directory (includes are written from the root,
# "tobra/s_mem.h"), and with QT, Qt's meta-object compiler run over its
# sources. Its links follow in target_link_libraries, as for any target.
#
# halcyx_test(NAME SOURCES <files...> LIBS <targets...> [SUITES] [QT]
#             [EMULATOR <wrapper>] [LABELS <labels...>] [TIMEOUT <seconds>])
# One GoogleTest program. By default the program is one CTest test named
# NAME: most programs run in well under a second, so one process per program
# is the least work, and ctest -j runs the programs side by side. SUITES makes
# every test suite of the program a CTest test of its own, "NAME/Suite",
# running --gtest_filter=Suite.*: for the programs that run long enough that
# splitting them shortens the wall time of ctest -j. The suites are listed
# from the program after each link. EMULATOR runs the program through a
# wrapper (the private keyring). QT runs Qt's meta-object compiler over the
# sources. Every test gets a time-out: TIMEOUT, or HALCYX_TEST_TIMEOUT seconds.
#
# Test code is compiled without optimisation, which builds it several times
# faster; the libraries under test keep the configuration's flags. gtest and
# gmock come precompiled, one header for every test program. Every program
# links the test support (testsupport/: polling, the allocation-failure hook).

set(HALCYX_TEST_TIMEOUT 120 CACHE STRING "Time-out of a CTest test in seconds")

# The precompiled gtest and gmock headers, built once (an executable, so that
# its code model matches the test programs that reuse it).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/halcyx_gtest_pch.cpp
  CONTENT "// Builds the precompiled gtest and gmock headers of the test programs.\n")
add_executable(halcyx_gtest_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/halcyx_gtest_pch.cpp)
target_link_libraries(halcyx_gtest_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
# -fPIC throughout: Qt's targets ask their users for position-independent
# code, and a precompiled header serves only programs built the same way.
target_compile_options(halcyx_gtest_pch PRIVATE -O0 -pthread -fPIC)
target_precompile_headers(halcyx_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)

function(halcyx_library name)
  set(args ${ARGN})
  list(FIND args QT qt)
  if(qt GREATER_EQUAL 0)
    list(REMOVE_AT args ${qt})
  endif()
  add_library(${name} ${args})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(qt GREATER_EQUAL 0)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

function(halcyx_test name)
  cmake_parse_arguments(T "SUITES;QT" "EMULATOR;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${HALCYX_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} testsupport GTest::gtest GTest::gtest_main GTest::gmock
    Threads::Threads)
  target_compile_options(${name} PRIVATE -O0 -pthread -fPIC)
  target_precompile_headers(${name} REUSE_FROM halcyx_gtest_pch)

  set(command $<TARGET_FILE:${name}>)
  if(T_EMULATOR)
    set(command ${T_EMULATOR} ${command})
  endif()
  if(NOT T_SUITES)
    add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    return()
  endif()

  # One test per suite: the program writes its suite list after each link;
  # ctest reads the tests from it.
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${name}> -D NAME=${name} -D OUTPUT=${suites}
            -D "EMULATOR=${T_EMULATOR}" -D TIMEOUT=${T_TIMEOUT} -D "LABELS=${T_LABELS}"
            -D WORKING_DIRECTORY=${CMAKE_CURRENT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/HalcyxSuites.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include}
    "if(EXISTS \"${suites}\")\n"
    "  include(\"${suites}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
