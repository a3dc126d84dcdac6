#pragma once
// The questions every compaction scheme asks of old messages: which tool produced a tool
// result, whether a call is a file operation and on which path, the first meaningful line of
// a text, and which background task an output names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/compaction/context_model.hpp"
#include "common/util/ascii.hpp"

namespace vq::compaction {

// The canonical tool id behind tool result `i`: its own name, else the name of the nearest
// earlier call with its tool-call id.
std::optional<std::string> tool_result_name(const std::vector<FlatMessage>& messages, std::size_t i);
// The nearest call before `i` whose id is `call_id`.
const ModelToolCall* find_tool_call_by_id(const std::vector<FlatMessage>& messages, std::size_t i,
                                          std::string_view call_id);

// 'R' (read), 'W' (write), 'P' (patch) or 0.
char file_operation_kind(std::string_view tool_name);
// The trimmed "path", "filePath" or "file" member of the arguments object.
std::optional<std::string> file_operation_target(std::string_view arguments);
std::string first_nonblank_line(std::string_view text);
// The task or execution id a text names ("taskId": "…", task_id=…, execId …).
std::optional<std::string> extract_task_id(std::string_view text);

// The text's lines: split at line feeds, a closing carriage return removed, no empty last line
// for a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);
bool contains(std::string_view text, std::string_view needle) noexcept;
// Every complete "<thought>…</thought>" block whose inner text has more than `min_chars`
// characters replaced by "[thought omitted]" (all blocks when `min_chars` is none).
bool omit_thought_blocks(std::string& content, std::optional<std::size_t> min_chars);
// `{"taskId":"<id>"}`.
std::string task_id_object(std::string_view task_id);

}  // namespace vq::compaction

namespace vq::compaction {
// The pieces of a text between characters that are neither letters, digits nor "_".
std::vector<std::string_view> split_words(std::string_view text);
}  // namespace vq::compaction
