# Run after a test program is built (see orvella_discover_tests in tests/CMakeLists.txt): lists
# the program's tests and writes a ctest file with one test per test suite, which runs that
# suite's tests in one process (--gtest_filter=Suite.*).
#
#   cmake -D EXECUTABLE=... -D OUTPUT=... -D WORKING_DIRECTORY=... -D LABEL=... -D TIMEOUT=...
#         [-D RUN_SERIAL=TRUE] [-D FIXTURES_REQUIRED=...] -P OrvellaTestSuites.cmake
#
# Tests marked DISABLED_ stay out, as they do with a test per case; a skipped test passes with
# its suite (a skip never hides a failure of the same process).
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE _listing ERROR_VARIABLE _errors RESULT_VARIABLE _result TIMEOUT 60)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} could not list its tests (${_result}):\n${_listing}\n${_errors}")
endif()

# The listing names a suite at the start of a line ("Suite." or "Suite.  # TypeParam = ..."),
# then its tests indented. Brackets and semicolons are escaped before the lines become a list.
string(REPLACE "[" "<" _listing "${_listing}")
string(REPLACE "]" ">" _listing "${_listing}")
string(REPLACE ";" "," _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_suites)
set(_suite)
set(_suite_runs FALSE)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    if(_suite AND _suite_runs)
      list(APPEND _suites "${_suite}")
    endif()
    set(_suite "${CMAKE_MATCH_1}")
    set(_suite_runs FALSE)
  elseif(_line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT _suite MATCHES "^DISABLED_")
    set(_suite_runs TRUE)
  endif()
endforeach()
if(_suite AND _suite_runs)
  list(APPEND _suites "${_suite}")
endif()

set(_content "")
foreach(_suite IN LISTS _suites)
  string(APPEND _content
    "add_test([==[${_suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
    "set_tests_properties([==[${_suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
    " ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT ${TIMEOUT} LABELS ${LABEL}")
  if(RUN_SERIAL)
    string(APPEND _content " RUN_SERIAL TRUE")
  endif()
  if(FIXTURES_REQUIRED)
    string(APPEND _content " FIXTURES_REQUIRED ${FIXTURES_REQUIRED}")
  endif()
  string(APPEND _content ")\n")
endforeach()
file(WRITE "${OUTPUT}" "${_content}")
