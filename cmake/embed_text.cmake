# Text files built into a library: each file becomes a generated .cpp that defines
#   std::string_view <namespace>::<function>() noexcept
# returning the file's bytes, so the executable never reads it at run time. The .cpp is
# regenerated whenever the file changes.
#
#   vq_embed_text(<target> FILE <path> NAMESPACE <ns> FUNCTION <name>)
set(VQ_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_text_gen.cmake")

function(vq_embed_text target)
  cmake_parse_arguments(ARG "" "FILE;NAMESPACE;FUNCTION" "" ${ARGN})
  get_filename_component(input "${ARG_FILE}" ABSOLUTE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_FUNCTION}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}"
            "-DNAMESPACE=${ARG_NAMESPACE}" "-DFUNCTION=${ARG_FUNCTION}" -P "${VQ_EMBED_TEXT_SCRIPT}"
    DEPENDS "${input}" "${VQ_EMBED_TEXT_SCRIPT}"
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  # A string literal needs none of the precompiled headers; every generated file names its bytes alike.
  set_source_files_properties("${output}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
