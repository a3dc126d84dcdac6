# The extension packages that ship with the daemon (plugins/extensions/@org.name/) are copied
# to bin/extensions beside the executable, one of the fixed places the daemon seeds bundled
# packages from at start.
file(GLOB_RECURSE VQ_BUNDLED_EXTENSION_FILES CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/plugins/extensions/*")
set(VQ_BUNDLED_EXTENSIONS_STAMP "${CMAKE_BINARY_DIR}/bundled_extensions.stamp")
add_custom_command(
  OUTPUT "${VQ_BUNDLED_EXTENSIONS_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${CMAKE_BINARY_DIR}/bin/extensions"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/plugins/extensions"
          "${CMAKE_BINARY_DIR}/bin/extensions"
  COMMAND ${CMAKE_COMMAND} -E touch "${VQ_BUNDLED_EXTENSIONS_STAMP}"
  DEPENDS ${VQ_BUNDLED_EXTENSION_FILES}
  COMMENT "Copying bundled extensions to bin/extensions")
add_custom_target(velquined_bundled_extensions DEPENDS "${VQ_BUNDLED_EXTENSIONS_STAMP}")
add_dependencies(velquined velquined_bundled_extensions)
