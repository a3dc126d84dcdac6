# ctest tests for a test executable, each a group of its gtest suites in one process.
#
# A sanitised test process spends about half a second of CPU before and after its tests (the runtime
# registers, and the leak check scans, the globals of the whole linked daemon); run one process per
# test case, or per suite, and that start-up is most of the fast unit tests' time. Suites are taken in
# order into groups of about GROUP_CASES cases instead: enough groups to spread over the CPUs, few
# enough processes that their start-up costs little. As with gtest_discover_tests(DISCOVERY_MODE PRE_TEST), the suites are listed when
# ctest runs, so the build never starts a test binary.
set(VQ_TEST_SUITES_LISTER "${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake")

# vq_add_test_suites(<target> PREFIX <text> LABELS <label> TIMEOUT <seconds> GROUP_CASES <count>)
function(vq_add_test_suites target)
  cmake_parse_arguments(arg "" "PREFIX;LABELS;TIMEOUT;GROUP_CASES" "" ${ARGN})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(vq_suites_exe [==[$<TARGET_FILE:${target}>]==])
set(vq_suites_target [==[${target}]==])
set(vq_suites_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(vq_suites_prefix [==[${arg_PREFIX}]==])
set(vq_suites_labels [==[${arg_LABELS}]==])
set(vq_suites_timeout [==[${arg_TIMEOUT}]==])
set(vq_suites_group_cases [==[${arg_GROUP_CASES}]==])
set(vq_suites_file [==[${list_file}]==])
include([==[${VQ_TEST_SUITES_LISTER}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
