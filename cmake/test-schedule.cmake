# SPDX-License-Identifier: MIT
# How the tests share the machine when CTest runs them side by side: each
# test's PROCESSORS, derived from its labels, in quarters of a core. The test
# command runs each preset's tests with four slots per core (ctest -j8 on two
# cores), so that the suites that mostly wait (on time-outs, quiet lines, a
# pseudo-terminal) run several to a core, while those that compute, and those
# that keep time with the real clock, keep the share they need:
#
#   1  the default: a suite that waits far more than it computes (most of
#      them use less than a fifth of a core)
#   4  paced, broker, timed: suites that keep time with the real clock (a
#      simulated meter that paces its reply, the classroom's brokers, a
#      server against its bounds): a core held for each, so that two run at
#      a time on two cores and the work beside them never asks the machine
#      for more cores than it has (in the Linux build they run first, among
#      themselves: see kestrova_order_tests below). At half a core each,
#      four at a time, a paced reply came late enough to read as none
#   4  cpu, browser, windows, fuzz: a suite that computes most of the time
#      (numpy and scipy, mypy, the Debian package), Chromium, programs under
#      wine (its server, and the i386 emulator for win32), a fuzz target: a
#      core of its own
#
# The checks by the wall clock (label wall_clock) run alone (RUN_SERIAL, set
# where they are defined); tests that share a resource take its lock
# (RESOURCE_LOCK, the same). A run by hand with ctest -jN on fewer slots than
# a test's share runs that test with nothing beside it.
#
# COST: CTest starts the longest tests first from what it recorded of
# earlier runs; a fresh build tree has none, and would start them last, each
# then the tail of the run. These are their seconds on a two-core machine
# beside the other suites (the sanitizer build's, where longer).
set(KESTROVA_TEST_COSTS
  python.test_classroom_hardened=145 e2e.test_port_ownership=125 python.test_classroom.cut_off=75
  python.test_serve_browser=70
  reliability.test_earlier_reply.KilledRunTest=70 python.test_classroom=65
  reliability.test_earlier_reply.LateStartTest=50 e2e.test_probe=55 python.test_serve=50
  windows_win64_earlier_reply=50 windows_win32_earlier_reply=40 python.test_analyze=45
  reliability.test_hostile_meter=26 reliability.test_hostile_port=25 python.test_hostile_logs=23
  python.test_plot=22 windows_win64_hostile_meter=21 windows_win32_hostile_meter=21
  windows_win64_wine_prefix_setup=21 windows_win32_wine_prefix_setup=21 python.test_log_faults=20
  python.test_meter=20)

# kestrova_schedule_tests(): the shares and costs above for every test
# defined so far in the calling directory (CMake sets a test's properties
# only from the directory that defines it): called last in each.
function(kestrova_schedule_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    set(share 1)
    set(real_clock FALSE)
    foreach(label paced broker timed)
      if(label IN_LIST labels)
        set(share 4)
        set(real_clock TRUE)
      endif()
    endforeach()
    foreach(label cpu browser windows fuzz)
      if(label IN_LIST labels)
        set(share 4)
      endif()
    endforeach()
    set_tests_properties(${test} PROPERTIES PROCESSORS ${share})
    if(real_clock)
      set_property(GLOBAL APPEND PROPERTY KESTROVA_REAL_CLOCK_TESTS ${test})
    else()
      set_property(GLOBAL APPEND PROPERTY KESTROVA_OTHER_TESTS ${test})
    endif()
    foreach(entry IN LISTS KESTROVA_TEST_COSTS)
      if(entry MATCHES "^${test}=([0-9]+)$")
        set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
endfunction()

# kestrova_order_tests(): the suites that keep time with the real clock
# (paced, broker, timed) run first, among themselves, and every other suite
# after them (DEPENDS: an order, whatever their verdicts): beside the others
# they were seen to fail where the programs were not at fault (a reply paced
# late enough to read as another run's, rows out of step with the
# simulator's script, a port seen still exclusive). A test may depend on a
# test of another directory only from a file that CTest reads after both
# are defined: called from the directory that CTest reads last (tests/order).
# The GoogleTest cases, found when CTest starts, run whenever a slot is free.
function(kestrova_order_tests)
  get_property(real_clock GLOBAL PROPERTY KESTROVA_REAL_CLOCK_TESTS)
  get_property(others GLOBAL PROPERTY KESTROVA_OTHER_TESTS)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/order.cmake)
  file(WRITE ${file} "# Written by cmake/test-schedule.cmake.\n")
  foreach(test IN LISTS others)
    file(APPEND ${file} "set_tests_properties([=[${test}]=] PROPERTIES DEPENDS [=[${real_clock}]=])\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
