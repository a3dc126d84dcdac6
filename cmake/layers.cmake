set(VQ_UNITY_BATCH 16 CACHE STRING "Library sources compiled together in one unity batch (0: one object per file)")
include("${CMAKE_CURRENT_LIST_DIR}/unity_alone.cmake")

# One static library per layer, built from every source under src/<layer>/.
# New files are picked up without editing any CMakeLists (CONFIGURE_DEPENDS).
function(vq_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT sources)
    set(sources "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(velquined_${name} STATIC ${sources})
  # Unity batches of neighbouring sources share the parsing and template instantiation of their
  # headers; a file whose file-local names clash with a neighbour's is compiled alone.
  if(VQ_UNITY_BATCH GREATER 0)
    set_target_properties(velquined_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VQ_UNITY_BATCH})
    # A batch includes its sources, so GCC takes their anonymous-namespace types for a header's.
    target_compile_options(velquined_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    list(TRANSFORM vq_unity_alone_src PREPEND "${PROJECT_SOURCE_DIR}/src/" OUTPUT_VARIABLE alone)
    set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_include_directories(velquined_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(velquined_${name} PUBLIC ${ARG_DEPS})
  # velquined_common builds the precompiled header that every other layer reuses (cmake/pch.cmake).
  if(name STREQUAL "common")
    target_sources(velquined_common PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch/json_instances.cpp")
    set_source_files_properties("${PROJECT_SOURCE_DIR}/cmake/pch/json_instances.cpp"
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    vq_precompile_headers(velquined_common)
  else()
    vq_precompile_headers(velquined_${name} REUSE_FROM velquined_common)
  endif()
endfunction()
