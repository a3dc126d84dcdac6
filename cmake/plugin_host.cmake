# The WebAssembly plugin host: a Rust static library built by cargo. Its target folder lies
# outside the build tree (default $HOME/.cache/velquined-cargo-target, or CARGO_TARGET_DIR, or
# -DVQ_CARGO_TARGET_DIR=...) so every CMake tree of every checkout shares one build of its
# dependencies. Each tree links its own copy of the library, taken right after its own cargo step:
# another checkout's build can replace the library in the shared folder at any time.
#
# Run with cmake -P (VQ_CARGO, VQ_CARGO_PROFILE, VQ_CARGO_TARGET_DIR, VQ_PLUGIN_HOST_DIR,
# VQ_PLUGIN_HOST_LIB given with -D), this file is that step. It holds a lock on the shared folder
# from the cargo build to the copy, so no other checkout's step comes in between. cargo judges the host crate fresh by
# modification times against the last build the folder records, whichever checkout made it: a
# checkout whose sources are older than another's last build would be handed that build. So unless
# the folder's library is still the one this checkout's step left there (an owner file names the
# sources and the library's hash), the crate's sources are marked as just changed and cargo builds
# them again. Cleaning the crate instead would take the library away meanwhile from a build that
# links it straight from the folder (a checkout of before this step).
if(CMAKE_SCRIPT_MODE_FILE)
  set(shared_lib "${VQ_CARGO_TARGET_DIR}/${VQ_CARGO_PROFILE}/libvelquine_plugin_host.a")
  # Each profile has a library of its own, so an owner of its own.
  if(VQ_CARGO_PROFILE STREQUAL "release")
    set(owner_file "${VQ_CARGO_TARGET_DIR}/velquined-plugin-host.owner")
  else()
    set(owner_file "${VQ_CARGO_TARGET_DIR}/velquined-plugin-host-${VQ_CARGO_PROFILE}.owner")
  endif()
  set(lock_file "${VQ_CARGO_TARGET_DIR}/velquined-plugin-host.lock")
  set(cargo "${CMAKE_COMMAND}" -E env "CARGO_TARGET_DIR=${VQ_CARGO_TARGET_DIR}" "${VQ_CARGO}")
  set(manifest --manifest-path "${VQ_PLUGIN_HOST_DIR}/Cargo.toml")

  file(MAKE_DIRECTORY "${VQ_CARGO_TARGET_DIR}")
  file(LOCK "${lock_file}" GUARD PROCESS TIMEOUT 0 RESULT_VARIABLE locked)
  if(NOT locked EQUAL 0)
    message(STATUS "waiting for another checkout's plugin host build (${lock_file})")
    file(LOCK "${lock_file}" GUARD PROCESS)
  endif()

  set(owner "")
  set(ours "none")
  if(EXISTS "${owner_file}" AND EXISTS "${shared_lib}")
    file(READ "${owner_file}" owner)
    file(MD5 "${shared_lib}" hash)
    set(ours "${VQ_PLUGIN_HOST_DIR} ${hash}")
  endif()
  if(NOT owner STREQUAL ours)
    file(REMOVE "${owner_file}")
    file(GLOB_RECURSE sources "${VQ_PLUGIN_HOST_DIR}/src/*.rs")
    file(TOUCH_NOCREATE ${sources})
  endif()
  execute_process(COMMAND ${cargo} build --locked --profile "${VQ_CARGO_PROFILE}" --quiet ${manifest}
                  WORKING_DIRECTORY "${VQ_PLUGIN_HOST_DIR}" COMMAND_ERROR_IS_FATAL ANY)
  file(MD5 "${shared_lib}" hash)
  file(WRITE "${owner_file}" "${VQ_PLUGIN_HOST_DIR} ${hash}")
  # An unchanged library keeps its time stamp, so nothing is linked again.
  file(COPY_FILE "${shared_lib}" "${VQ_PLUGIN_HOST_LIB}" ONLY_IF_DIFFERENT)
  return()
endif()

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

# Debug and sanitised builds (the test build) take the plugin host in the cargo profile "quick"
# (rust/plugin_host/Cargo.toml), much cheaper to build cold than "release"; every other build
# keeps "release".
if(VQ_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(vq_cargo_profile_default quick)
else()
  set(vq_cargo_profile_default release)
endif()
set(VQ_CARGO_PROFILE "${vq_cargo_profile_default}" CACHE STRING "cargo profile of the plugin host (release or quick)")

set(VQ_PLUGIN_HOST_DIR "${PROJECT_SOURCE_DIR}/rust/plugin_host")
# The build tree's own copy: the library this tree links.
set(VQ_PLUGIN_HOST_LIB "${PROJECT_BINARY_DIR}/plugin_host/libvelquine_plugin_host.a")
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/plugin_host")

# Always run: cargo decides what is stale, and the copy changes only with the library.
add_custom_target(velquine_plugin_host_build
  COMMAND "${CMAKE_COMMAND}" "-DVQ_CARGO=${VQ_CARGO}" "-DVQ_CARGO_PROFILE=${VQ_CARGO_PROFILE}"
          "-DVQ_CARGO_TARGET_DIR=${VQ_CARGO_TARGET_DIR}"
          "-DVQ_PLUGIN_HOST_DIR=${VQ_PLUGIN_HOST_DIR}" "-DVQ_PLUGIN_HOST_LIB=${VQ_PLUGIN_HOST_LIB}"
          -P "${CMAKE_CURRENT_LIST_FILE}"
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
if(CMAKE_GENERATOR MATCHES "Ninja")
  # Ninja orders each link that takes the library after the step that makes it (the library is
  # that step's byproduct), and nothing else: every C++ source compiles while cargo builds.
else()
  # Other generators order by targets only: everything that links the library waits for the step.
  add_dependencies(velquine_plugin_host velquine_plugin_host_build)
endif()
