# Lists the tests as CTest sees them and fails on a name that holds a printed parameter: gtest prints a
# value it cannot name as "N-byte object <...>", its bytes (pointers among them) different on every link,
# so that such a test cannot be rerun by name or followed from one build to the next. Every name also
# begins with the path of its test folder, dots for slashes (machine.host.sdl.), then its suite, the first
# part that begins with a capital (Reaches, RealWindow, Online/Addresses): everything before the suite must
# be a folder of tests/, so that a failing test says where it lives and `ctest -R '^game\.'` runs one
# folder.
#   cmake -DCTEST=ctest -DBUILD_DIR=build/asan -DTESTS_DIR=tests -P check_test_names.cmake
#   cmake -DLISTING=file -DTESTS_DIR=tests -P check_test_names.cmake     the names listed in a file, as
#                                                                        `ctest -N` prints them
if(DEFINED LISTING)
  file(READ "${LISTING}" listing)
  set(source "${LISTING}")
else()
  execute_process(COMMAND ${CTEST} -N --test-dir ${BUILD_DIR} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}")
  endif()
  set(source "${BUILD_DIR}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" tests "${listing}")
list(LENGTH tests count)
if(count EQUAL 0)
  message(FATAL_ERROR "ctest -N listed no tests in ${source}")
endif()
set(bad "")
set(unprefixed "")
foreach(test IN LISTS tests)
  if(test MATCHES "object <|GetParam\\(\\)| # ")
    string(APPEND bad "\n  ${test}")
  endif()
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${test}")
  # The folder: the lower-case parts before the suite's capital.
  if(name MATCHES "^(([a-z][a-z0-9_]*\\.)+)[A-Z]")
    string(REGEX REPLACE "\\.$" "" folder "${CMAKE_MATCH_1}")
    string(REPLACE "." "/" folder "${folder}")
    if(NOT IS_DIRECTORY "${TESTS_DIR}/${folder}")
      string(APPEND unprefixed "\n  ${test} (no folder tests/${folder})")
    endif()
  else()
    string(APPEND unprefixed "\n  ${test} (no folder, then a suite)")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "test names holding printed parameters (give the suite a name generator):${bad}")
endif()
if(unprefixed)
  message(FATAL_ERROR "test names not prefixed by their test folder (TEST_PREFIX \"folder.\"):${unprefixed}")
endif()
message(STATUS "${count} test names, none holding a printed parameter, each in its folder")
