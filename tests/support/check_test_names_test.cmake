# The test-name guard itself, run on made-up listings of one test each: the names the tree uses pass, a
# folder that is not there (at any depth), a name with no folder or no suite, and a printed parameter fail
# with a message naming the test.
#   cmake -DGUARD=check_test_names.cmake -DTESTS_DIR=tests -DSCRATCH=dir -P check_test_names_test.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
    # name                                                  outcome  part of the message
    "programs.window.RealWindow.HeldKeysShowWhatTheReplayShows|pass|"
    "programs.window.Online/Addresses.NameAServerAndPerhapsARoom/Http|pass|"
    "machine.host.sdl.Events.HeldKeys|pass|"
    "boundary.CannotReach.machine_host.pc.h|pass|"
    "support.TestNamesAreStableAndReadable|pass|"
    "programs.nosuchfolder.Suite.Case|fail|(no folder tests/programs/nosuchfolder)"
    "machine.host.nosuchhost.Suite.Case|fail|(no folder tests/machine/host/nosuchhost)"
    "nosuchfolder.Suite.Case|fail|(no folder tests/nosuchfolder)"
    "boundary.game.Reaches.platform.h|fail|(no folder tests/boundary/game)"
    "RealWindow.HeldKeysShowWhatTheReplayShows|fail|(no folder, then a suite)"
    "programs.window|fail|(no folder, then a suite)"
    "game.Play/Walks.Along/8-byte object <00-11 22-33 44-55 66-77>|fail|test names holding printed parameters")
file(MAKE_DIRECTORY "${SCRATCH}")
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 outcome)
  list(GET case 2 saying)
  file(WRITE "${SCRATCH}/listing" "Test project /nowhere\n  Test   #1: ${name}\n\nTotal Tests: 1\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DLISTING=${SCRATCH}/listing -DTESTS_DIR=${TESTS_DIR} -P ${GUARD}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(outcome STREQUAL "pass" AND NOT status EQUAL 0)
    string(APPEND failures "\n  ${name}: refused, though it is in its folder:\n${err}")
  elseif(outcome STREQUAL "fail")
    string(FIND "${err}" "Test   #1: ${name}" named)
    string(FIND "${err}" "${saying}" said)
    if(status EQUAL 0 OR named EQUAL -1 OR said EQUAL -1)
      string(APPEND failures "\n  ${name}: status ${status}, expected a refusal saying \"${saying}\":\n${err}")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the test-name guard judged wrongly:${failures}")
endif()
list(LENGTH cases count)
message(STATUS "the guard judged all ${count} made-up names rightly")
