# Read by ctest (through the include file vq_add_test_suites writes): lists the executable's suites
# again whenever the executable or these settings are newer than the last list, then adds one test per
# group of suites.
if(NOT EXISTS "${vq_suites_exe}")
  add_test("${vq_suites_target}_NOT_BUILT" "${vq_suites_target}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${vq_suites_file}"
   OR NOT "${vq_suites_file}" IS_NEWER_THAN "${vq_suites_exe}"
   OR NOT "${vq_suites_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}"
   OR NOT "${vq_suites_file}" IS_NEWER_THAN "${CMAKE_PARENT_LIST_FILE}")
  execute_process(COMMAND "${vq_suites_exe}" --gtest_list_tests
    WORKING_DIRECTORY "${vq_suites_dir}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed
    TIMEOUT 120)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${vq_suites_exe} failed (${listed}):\n${listing}\n${listing_errors}")
  endif()
  # A suite's line starts at the margin: "Suite." or "Prefix/Suite/0.  # TypeParam = …"; its cases
  # are indented below it. Suites are taken in order into groups of about vq_suites_group_cases cases,
  # a group one process; a suite is never split.
  string(REPLACE ";" "," listing "${listing}")
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(groups "")
  set(group "")
  set(seen "")
  set(group_cases 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      if(group_cases GREATER_EQUAL vq_suites_group_cases)
        list(APPEND groups "${group}")
        set(group "")
        set(group_cases 0)
      endif()
      list(FIND seen "${suite}" at)
      if(at EQUAL -1)
        list(APPEND seen "${suite}")
        string(APPEND group "${suite}.*:")
      endif()
    elseif(line MATCHES "^  [A-Za-z_]")
      math(EXPR group_cases "${group_cases} + 1")
    endif()
  endforeach()
  if(NOT group STREQUAL "")
    list(APPEND groups "${group}")
  endif()
  # A group whose every case was skipped (no sandbox on this machine, …) is reported as skipped: gtest's
  # summary then ends with the skipped cases and nothing after them (no failure, no leak report). One
  # with some cases skipped passes and names them in its output.
  set(skipped_only "\\[  PASSED  \\] 0 tests\\.\n(\\[  SKIPPED \\] [^\n]*\n)+$")
  set(script "")
  foreach(filter IN LISTS groups)
    string(REGEX REPLACE "\\.\\*:$" "" filter "${filter}")
    string(REGEX MATCH "^[^.]*" first "${filter}")
    string(REGEX MATCH "[^:]*$" last "${filter}")
    # Named after its first and last suite: "infra.AgentDb..TeamDb".
    set(name "${vq_suites_prefix}${first}")
    if(NOT last STREQUAL first)
      string(APPEND name "..${last}")
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${vq_suites_exe}]==] [==[--gtest_filter=${filter}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${vq_suites_dir}]==] "
      "TIMEOUT ${vq_suites_timeout} LABELS [==[${vq_suites_labels}]==] "
      "SKIP_REGULAR_EXPRESSION [==[${skipped_only}]==])\n")
  endforeach()
  file(WRITE "${vq_suites_file}" "${script}")
endif()
include("${vq_suites_file}")
