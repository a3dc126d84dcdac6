#pragma once
// The checks and conversions that turn a caller's input into a turn's user message, shared by
// turn preparation, steering and the queue continuation.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "biz/chat/chat_runtime.hpp"
#include "domain/session/model_message.hpp"

namespace vq::chat {

// Canonical form of a directory the caller names; absent passes as absent. Throws
// "[INVALID_ARGUMENT] <label> ...".
std::optional<std::string> validate_directory_argument(const std::optional<std::string>& path, std::string_view label);

// The text parts joined with a blank line.
std::string join_text_parts(const std::vector<ChatContentPart>& parts);

// Every image or file part must have its attachment among `files`, else
// "[NOT_FOUND] one or more content attachments could not be loaded".
void check_content_attachments(const std::vector<ChatContentPart>& parts, const std::vector<FileDescriptor>& files);

// The parts of an input: the given ones, else the text then one part per attachment.
std::vector<ChatContentPart> input_content_parts(const std::string& text, const std::vector<FileDescriptor>& files);

// The user's model message: the text, the images as prepared for the model (labelled by their
// real format) and a description of every other file, small texts with their content
// (`in_workspace`: the description names the file's incoming path). Decodes images: blocking.
ModelMessage attachment_model_message(const std::string& text, const std::vector<FileDescriptor>& files,
                                      bool in_workspace);
// Writes every attachment under its incoming name in `root`; "[IO_ERROR] ..." on failure.
void store_incoming_attachments(const std::vector<FileDescriptor>& files, const std::filesystem::path& root);
// store_incoming_attachments (with a root), then attachment_model_message.
ModelMessage build_attachment_message(const std::string& text, const std::vector<FileDescriptor>& files,
                                      const std::optional<std::filesystem::path>& root);
// Names the images of the input in the model's text, so tools can find the saved originals.
void append_workspace_attachment_note(ModelMessage& message, const std::vector<FileDescriptor>& files);

}  // namespace vq::chat
