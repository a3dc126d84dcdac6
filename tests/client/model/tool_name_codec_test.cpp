#include "client/model/tool_name_codec.hpp"

#include <gtest/gtest.h>

namespace vq::model {
namespace {

ToolNameCodec codec_of(std::vector<std::string> ids) {
  std::vector<ToolDefinition> defs;
  for (auto& id : ids) defs.push_back(ToolDefinition{id, "", nlohmann::json::object()});
  return build_tool_name_codec(defs);
}

TEST(ToolNameCodec, EncodesMarkers) {
  EXPECT_EQ(encode_tool_name("@velquine.core:file.hash_read"), "_at_velquine_dot_core_colon_file_dot_hash__read");
  EXPECT_EQ(encode_tool_name("a/b-c d"), "a_slash_b-c d");
}

TEST(ToolNameCodec, DecodesModelSpellings) {
  const auto codec = codec_of({"@velquine.core:shell.run", "@velquine.core:file.hash_read"});
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"functions._at_velquine_dot_core_colon_shell_dot_run", "@velquine.core:shell.run"},
      {"_at_velquine_dot_core_colon_file_dot_hash__read", "@velquine.core:file.hash_read"},
      {"@velquine.core:shell.run", "@velquine.core:shell.run"},
      {"functions. shell.run ", "@velquine.core:shell.run"},
      {"shell.run", "@velquine.core:shell.run"},
      {"@VELQUINE.core/shell_run", "@velquine.core:shell.run"},
      {"nothing_dot_here", "nothing.here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_tool_name(c.name, codec), c.expected) << c.name;
}

TEST(ToolNameCodec, AToolsOwnIdWithDoubleUnderscoresIsThatTool) {
  // MCP tools are offered as "mcp__<server>__<tool>"; a driver may hand the id back unencoded.
  const auto codec = codec_of({"@velquine.core:shell.run", "mcp__fs__read_file", "mcp__a_b__c"});
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"mcp__fs__read_file", "mcp__fs__read_file"},
      {"functions.mcp__fs__read_file", "mcp__fs__read_file"},
      {" mcp__a_b__c ", "mcp__a_b__c"},
      {"mcp____fs____read__file", "mcp__fs__read_file"},  // the codec's own encoding
      {"_at_velquine_dot_core_colon_shell_dot_run", "@velquine.core:shell.run"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_tool_name(c.name, codec), c.expected) << c.name;
}

TEST(ToolNameCodec, DecodesMarkersWithoutTools) {
  const ToolNameCodec empty;
  EXPECT_EQ(decode_tool_name("a__b", empty), "a_b");
  EXPECT_EQ(decode_tool_name("a_b", empty), "a_b");
  EXPECT_EQ(decode_tool_name("x_dot_", empty), "x.");
  EXPECT_EQ(decode_tool_name("_at_o_slash_p_colon_t", empty), "@o/p:t");
}

TEST(ToolNameCodec, LongIdsAreShortenedAndDecodeInLaterTurns) {
  const std::string id = "@velquine.core:an.extremely.long.tool.identifier_for_testing.purposes";
  const std::string encoded = encode_tool_name(id);
  ASSERT_EQ(encoded.size(), 63u);
  EXPECT_EQ(encoded.substr(44, 3), "_h_");
  EXPECT_EQ(encoded.substr(0, 44), std::string("_at_velquine_dot_core_colon_an_dot_extremely").substr(0, 44));
  EXPECT_EQ(encoded.find_first_not_of("0123456789abcdef", 47), std::string::npos);
  const auto turn = codec_of({id});
  EXPECT_EQ(turn.forward.at(id), encoded);
  // A later step with no such tool still finds it through the process-wide names.
  EXPECT_EQ(decode_tool_name(encoded, ToolNameCodec{}), id);
}

TEST(ToolNameCodec, DuplicateDefinitionsKeepTheFirstEncoding) {
  const auto codec = codec_of({"a.b", "a.b"});
  EXPECT_EQ(codec.tool_ids.size(), 2u);
  EXPECT_EQ(codec.forward.size(), 1u);
  EXPECT_EQ(codec.reverse.at("a_dot_b"), "a.b");
}

}  // namespace
}  // namespace vq::model
