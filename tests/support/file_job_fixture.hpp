#pragma once
// A workspace for running file tool operations directly through the dispatcher, with a
// second folder outside it for what must never be touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "biz/tool/files/file_ops.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::test {

class FileJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = std::filesystem::canonical(scratch.path());
    outside = std::filesystem::canonical(elsewhere.path());
  }

  void put(const std::string& name, std::string_view bytes) { write_text(ws / name, bytes); }
  std::string text(const std::string& name) { return read_text(ws / name); }
  bool exists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(ws / name, ec));
  }

  ToolOutput run(const std::string& id, nlohmann::json args) {
    return tool::files::dispatch_file_job({id, {ws, read_roots, shared}, std::move(args)});
  }
  // The message of a call expected to fail with the empty value.
  std::string failure(const std::string& id, nlohmann::json args) {
    const ToolOutput out = run(id, std::move(args));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, nlohmann::json::object()) << out.message.value_or("");
    return out.message.value_or("<no message>");
  }
  nlohmann::json success(const std::string& id, nlohmann::json args) {
    ToolOutput out = run(id, std::move(args));
    EXPECT_TRUE(out.ok) << out.message.value_or("");
    return out.value;
  }

  ScratchDir scratch;
  ScratchDir elsewhere;
  std::filesystem::path ws;
  std::filesystem::path outside;
  std::vector<std::filesystem::path> read_roots;
  std::optional<std::filesystem::path> shared;
};

}  // namespace vq::test
