#include "biz/tool/files/file_args.hpp"

#include "biz/tool/files/file_ops.hpp"
#include "common/fs/regular_file.hpp"
#include "common/util/unicode.hpp"
#include "domain/tool/tool_ids.hpp"

namespace vq::tool::files {

using nlohmann::json;

namespace {

const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

json text_property(std::string_view description) {
  return json{{"type", "string"}, {"description", std::string(description)}};
}
json typed(std::string_view type) { return json{{"type", std::string(type)}}; }
json described(std::string_view type, std::string_view description) {
  return json{{"type", std::string(type)}, {"description", std::string(description)}};
}

json object_schema(json properties, json required, bool closed) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) schema["required"] = std::move(required);
  if (closed) schema["additionalProperties"] = false;
  return schema;
}

json read_schema() {
  return object_schema(
      {{"path", text_property("Relative to the execution workspace, or an absolute path inside that workspace or "
                              "this turn's shared asset directory.")},
       {"offset", described("integer", "1-based starting line. Mutually exclusive with ranges. Omit together with "
                                       "limit when the file is <= 200 lines.")},
       {"limit", described("integer", "Max lines to return, 1..1000, default 200. Omit offset+limit to read a file "
                                      "of <= 200 lines whole in one call rather than multiple small 25-40 line "
                                      "ranged calls.")},
       {"ranges", text_property("Comma-separated 1-based inclusive ranges such as 1-3,10-12.")}},
      json::array({"path"}), true);
}

json write_schema() {
  json item = object_schema({{"path", typed("string")}, {"content", typed("string")}},
                            json::array({"path", "content"}), true);
  json files = described("array", "批量写入时的文件列表；每项包含 path 与 content");
  files["items"] = std::move(item);
  return object_schema({{"path", text_property("单文件写入时的路径")},
                        {"content", text_property("单文件写入时的内容")},
                        {"files", std::move(files)}},
                       json::array(), true);
}

json patch_schema() {
  return object_schema({{"path", typed("string")},
                        {"start_anchor", text_property("Line anchor such as 12#abc; startAnchor is also accepted.")},
                        {"startAnchor", typed("string")},
                        {"end_anchor", text_property("End line anchor; defaults to start_anchor.")},
                        {"endAnchor", typed("string")},
                        {"old_text", text_property("Exact text that must match once; oldText is also accepted.")},
                        {"oldText", typed("string")},
                        {"new_text", typed("string")},
                        {"newText", typed("string")}},
                       json::array({"path", "new_text"}), true);
}

json proposal_schema() {
  json category = text_property("Category of the proposed capability.");
  category["enum"] = json::array({"tool", "skill", "mcp", "connector", "squad", "ui"});
  json priority = text_property("Urgency/impact of the capability.");
  priority["enum"] = json::array({"low", "medium", "high", "critical"});
  return object_schema(
      {{"capability_id",
        text_property("Unique identifier for the proposed capability, e.g. 'content.audit_deliverables'.")},
       {"category", std::move(category)},
       {"title", text_property("Short human-readable title of the proposal.")},
       {"problem", text_property("Concrete engineering or workflow problem this capability solves.")},
       {"proposed_contract", text_property("Proposed input/output interface, schema, or command line contract.")},
       {"priority", std::move(priority)}},
      json::array({"capability_id", "category", "title", "problem", "proposed_contract"}), true);
}

}  // namespace

ToolOutput file_failure(std::string message) { return tool_output_error(std::move(message), json::object()); }

ToolOutput file_success(json value) { return ToolOutput{std::nullopt, std::move(value), true}; }

ArgResult<std::string> required_path(const json& args) {
  const json* value = member(args, "path");
  if (value == nullptr || !value->is_string() || trim(value->get_ref<const std::string&>()).empty())
    return file_failure("Error: Missing required parameter 'path'.");
  return value->get<std::string>();
}

std::optional<ToolOutput> refuse_unless_regular_file(const std::filesystem::path& resolved, std::string_view requested) {
  const std::error_code kind = regular_file_status(resolved);
  if (!kind) return std::nullopt;
  const std::string quoted = "'" + std::string(requested) + "'";
  if (kind.category() == file_kind_category()) return file_failure("Error: " + quoted + " is " + kind.message() + ".");
  return file_failure("Error: File not found: " + quoted + ".");
}

std::string optional_path(const json& args) {
  const json* value = member(args, "path");
  if (value == nullptr || !value->is_string() || trim(value->get_ref<const std::string&>()).empty()) return ".";
  return value->get<std::string>();
}

ArgResult<std::uint64_t> bounded_integer(const json& args, std::string_view key, std::uint64_t max,
                                         std::uint64_t fallback) {
  const json* value = member(args, key);
  if (value == nullptr) return fallback;
  if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0))
    return file_failure("Error: numeric parameter must be an integer.");
  const std::uint64_t n = value->is_number_unsigned() ? value->get<std::uint64_t>()
                                                       : static_cast<std::uint64_t>(value->get<std::int64_t>());
  if (n == 0 || n > max) return file_failure("Error: numeric parameter must be in 1.." + std::to_string(max) + ".");
  return n;
}

std::optional<bool> optional_bool(const json& args, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> dual_key_text(const json& args, std::string_view snake_key, std::string_view camel_key) {
  for (std::string_view key : {snake_key, camel_key}) {
    const json* value = member(args, key);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

bool has_value(const json& args, std::string_view key) { return member(args, key) != nullptr; }

json file_tool_parameters_schema(std::string_view id) {
  namespace ids = core_tool_id;
  if (id == ids::kFileHashRead || id == kFileReadAlias) return read_schema();
  if (id == ids::kFileWrite || id == kFileBatchWriteAlias) return write_schema();
  if (id == ids::kFileHashPatch || id == kFilePatchAlias) return patch_schema();
  if (id == ids::kFileDelete) return object_schema({{"path", typed("string")}}, json::array({"path"}), false);
  if (id == ids::kFileList) {
    return object_schema(
        {{"path", text_property("Sandbox-relative directory. Defaults to root.")}, {"include_ignored", typed("boolean")}},
        json(), false);
  }
  if (id == ids::kFileGrep) {
    return object_schema({{"pattern", text_property("Regex pattern.")},
                          {"path", typed("string")},
                          {"case_sensitive", typed("boolean")},
                          {"limit", described("integer", "1..500, default 200.")}},
                         json::array({"pattern"}), true);
  }
  if (id == ids::kFeedback) {
    return object_schema({{"toolName", typed("string")},
                          {"title", typed("string")},
                          {"problem", typed("string")},
                          {"suggestion", typed("string")}},
                         json::array({"title", "problem"}), false);
  }
  if (id == ids::kCapabilityPropose) return proposal_schema();
  return json{{"type", "object"}};
}

}  // namespace vq::tool::files
