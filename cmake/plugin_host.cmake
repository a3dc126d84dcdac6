# The WebAssembly plugin host: a Rust static library built by cargo. Its target folder lies
# outside the build tree (default $HOME/.cache/velquined-cargo-target, or CARGO_TARGET_DIR, or
# -DVQ_CARGO_TARGET_DIR=...) so every CMake tree of a checkout shares one Rust build.
find_program(VQ_CARGO cargo HINTS "$ENV{HOME}/.cargo/bin")
if(NOT VQ_CARGO)
  message(FATAL_ERROR "cargo (Rust 1.95 or newer) is needed to build the plugin runtime: install it with rustup, "
                      "then run scripts/install-deps.sh")
endif()
if(NOT VQ_CARGO_TARGET_DIR)
  if(DEFINED ENV{CARGO_TARGET_DIR} AND NOT "$ENV{CARGO_TARGET_DIR}" STREQUAL "")
    set(VQ_CARGO_TARGET_DIR "$ENV{CARGO_TARGET_DIR}")
  else()
    set(VQ_CARGO_TARGET_DIR "$ENV{HOME}/.cache/velquined-cargo-target")
  endif()
endif()
set(VQ_CARGO_TARGET_DIR "${VQ_CARGO_TARGET_DIR}" CACHE PATH "cargo target folder of the plugin host")

set(VQ_PLUGIN_HOST_DIR "${PROJECT_SOURCE_DIR}/rust/plugin_host")
set(VQ_PLUGIN_HOST_LIB "${VQ_CARGO_TARGET_DIR}/release/libvelquine_plugin_host.a")

# Always run: cargo decides what is stale and leaves a fresh library untouched.
add_custom_target(velquine_plugin_host_build
  COMMAND ${CMAKE_COMMAND} -E env "CARGO_TARGET_DIR=${VQ_CARGO_TARGET_DIR}"
          "${VQ_CARGO}" build --locked --release --quiet --manifest-path "${VQ_PLUGIN_HOST_DIR}/Cargo.toml"
  BYPRODUCTS "${VQ_PLUGIN_HOST_LIB}"
  WORKING_DIRECTORY "${VQ_PLUGIN_HOST_DIR}"
  COMMENT "cargo build of the plugin host"
  USES_TERMINAL)

add_library(velquine_plugin_host STATIC IMPORTED GLOBAL)
set_target_properties(velquine_plugin_host PROPERTIES
  IMPORTED_LOCATION "${VQ_PLUGIN_HOST_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${VQ_PLUGIN_HOST_DIR}/include"
  # The native libraries rustc links a static library against.
  INTERFACE_LINK_LIBRARIES "gcc_s;util;rt;pthread;m;dl;c")
add_dependencies(velquine_plugin_host velquine_plugin_host_build)
