# One ctest test per gtest suite of a test executable.
#
# A sanitised test process spends about half a second of CPU before and after its tests (the runtime
# registers, and the leak check scans, the globals of the whole linked daemon); run one process per
# test case and that start-up is most of the suite's time for the fast unit tests. A suite shares one
# process instead. As with gtest_discover_tests(DISCOVERY_MODE PRE_TEST), the suites are listed when
# ctest runs, so the build never starts a test binary.
set(VQ_TEST_SUITES_LISTER "${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake")

# vq_add_test_suites(<target> PREFIX <text> LABELS <label> TIMEOUT <seconds>)
function(vq_add_test_suites target)
  cmake_parse_arguments(arg "" "PREFIX;LABELS;TIMEOUT" "" ${ARGN})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(vq_suites_exe [==[$<TARGET_FILE:${target}>]==])
set(vq_suites_target [==[${target}]==])
set(vq_suites_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(vq_suites_prefix [==[${arg_PREFIX}]==])
set(vq_suites_labels [==[${arg_LABELS}]==])
set(vq_suites_timeout [==[${arg_TIMEOUT}]==])
set(vq_suites_file [==[${list_file}]==])
include([==[${VQ_TEST_SUITES_LISTER}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
