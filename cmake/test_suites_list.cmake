# Read by ctest (through the include file vq_add_test_suites writes): lists the executable's suites
# again whenever the executable is newer than the last list, then adds one test per suite.
if(NOT EXISTS "${vq_suites_exe}")
  add_test("${vq_suites_target}_NOT_BUILT" "${vq_suites_target}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${vq_suites_file}"
   OR NOT "${vq_suites_file}" IS_NEWER_THAN "${vq_suites_exe}"
   OR NOT "${vq_suites_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(COMMAND "${vq_suites_exe}" --gtest_list_tests
    WORKING_DIRECTORY "${vq_suites_dir}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed
    TIMEOUT 120)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${vq_suites_exe} failed (${listed}):\n${listing}\n${listing_errors}")
  endif()
  # A suite's line starts at the margin: "Suite." or "Prefix/Suite/0.  # TypeParam = …"; its cases
  # are indented below it.
  string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z0-9_/]*\\." suite_lines "\n${listing}")
  set(suites "")
  foreach(line IN LISTS suite_lines)
    string(REGEX REPLACE "^\n(.*)\\.$" "\\1" suite "${line}")
    list(APPEND suites "${suite}")
  endforeach()
  list(REMOVE_DUPLICATES suites)
  # A suite whose every case was skipped (no sandbox on this machine, …) is reported as skipped: gtest's
  # summary then ends with the skipped cases and nothing after them (no failure, no leak report). One
  # with some cases skipped passes and names them in its output.
  set(skipped_only "\\[  PASSED  \\] 0 tests\\.\n(\\[  SKIPPED \\] [^\n]*\n)+$")
  set(script "")
  foreach(suite IN LISTS suites)
    set(name "${vq_suites_prefix}${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${vq_suites_exe}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${vq_suites_dir}]==] "
      "TIMEOUT ${vq_suites_timeout} LABELS [==[${vq_suites_labels}]==] "
      "SKIP_REGULAR_EXPRESSION [==[${skipped_only}]==])\n")
  endforeach()
  file(WRITE "${vq_suites_file}" "${script}")
endif()
include("${vq_suites_file}")
