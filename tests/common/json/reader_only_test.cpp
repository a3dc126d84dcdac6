// Every JSON text from outside the process is read through the daemon's one reader
// (common/json/read.hpp), which bounds nesting. This check reads src/ and fails on any call of
// the JSON library's own parser outside that reader, so a new door cannot forget the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.hpp"
#include "support/source_text.hpp"

namespace {

namespace fs = std::filesystem;
using vq::test::code_only;
using vq::test::is_word;

std::size_t skip_spaces(const std::string& code, std::size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
  return at;
}

std::string word_at(const std::string& code, std::size_t at) {
  std::size_t end = at;
  while (end < code.size() && is_word(code[end])) ++end;
  return code.substr(at, end - at);
}

// Names that stand for a type of the JSON library in some source: `using X = nlohmann::…`
// and `using nlohmann::X;`.
std::set<std::string> library_type_names(const std::string& code) {
  std::set<std::string> names;
  for (std::size_t at = code.find("using"); at != std::string::npos; at = code.find("using", at + 1)) {
    if ((at > 0 && is_word(code[at - 1])) || is_word(code[at + 5])) continue;
    std::size_t k = skip_spaces(code, at + 5);
    if (code.compare(k, 2, "::") == 0) k += 2;
    if (code.compare(k, 10, "nlohmann::") == 0) {
      const std::string name = word_at(code, k + 10);
      if (code[skip_spaces(code, k + 10 + name.size())] == ';') names.insert(name);
      continue;
    }
    const std::string name = word_at(code, k);
    k = skip_spaces(code, k + name.size());
    if (name.empty() || k >= code.size() || code[k] != '=') continue;
    k = skip_spaces(code, k + 1);
    if (code.compare(k, 2, "::") == 0) k += 2;
    if (code.compare(k, 10, "nlohmann::") == 0) names.insert(name);
  }
  return names;
}

// Lines (from 1) that read JSON text with the library directly: its parse, accept and SAX
// functions, its binary-format readers and its string literal operator.
std::vector<int> direct_parses(const std::string& code, const std::set<std::string>& type_names) {
  std::vector<int> lines;
  const auto line_of = [&](std::ptrdiff_t at) {
    return 1 + static_cast<int>(std::count(code.begin(), code.begin() + at, '\n'));
  };
  for (const std::string_view fn :
       {"parse", "accept", "sax_parse", "from_cbor", "from_msgpack", "from_bson", "from_ubjson", "from_bjdata"}) {
    for (std::size_t at = code.find(fn); at != std::string::npos; at = code.find(fn, at + 1)) {
      if (at > 0 && is_word(code[at - 1])) continue;
      std::size_t after = at + fn.size();
      while (after < code.size() && std::isspace(static_cast<unsigned char>(code[after]))) ++after;
      if (after >= code.size() || code[after] != '(') continue;
      // The names that qualify it, outermost first: name [<template arguments>] :: … name.
      std::size_t begin = at;
      while (begin > 0 && std::isspace(static_cast<unsigned char>(code[begin - 1]))) --begin;
      std::vector<std::string> names;
      while (begin >= 2 && code.compare(begin - 2, 2, "::") == 0) {
        std::size_t end = begin - 2;
        while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
        if (end > 0 && code[end - 1] == '>') {
          for (int angle = 0; end > 0; --end) {
            if (code[end - 1] == '>') ++angle;
            if (code[end - 1] == '<' && --angle == 0) {
              --end;
              break;
            }
          }
          while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
        }
        std::size_t start = end;
        while (start > 0 && is_word(code[start - 1])) --start;
        if (start == end) break;  // "::" of the global namespace
        names.insert(names.begin(), code.substr(start, end - start));
        begin = start;
        while (begin > 0 && std::isspace(static_cast<unsigned char>(code[begin - 1]))) --begin;
      }
      if (names.empty()) continue;
      if (names.size() >= 2 && names[0] == "vq" && names[1] == "json") continue;  // the reader itself
      const bool library = std::find(names.begin(), names.end(), "nlohmann") != names.end();
      // The last name before the function: a library type under one of its spellings.
      const std::string& last = names.back();
      if (library || type_names.contains(last)) lines.push_back(line_of(static_cast<std::ptrdiff_t>(at)));
    }
  }
  // The string literal operator: `"…"_json`, and bringing it in.
  for (std::size_t at = code.find("_json"); at != std::string::npos; at = code.find("_json", at + 1)) {
    if (is_word(code[at + 5])) continue;
    std::size_t before = at;
    while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
    if (before > 0 && code[before - 1] == '"') lines.push_back(line_of(static_cast<std::ptrdiff_t>(at)));
  }
  for (const std::string_view brought : {"nlohmann::literals", "nlohmann::json_literals"})
    for (std::size_t at = code.find(brought); at != std::string::npos; at = code.find(brought, at + 1))
      lines.push_back(line_of(static_cast<std::ptrdiff_t>(at)));
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(JsonReaderOnly, FindsDirectLibraryParsesAndIgnoresCommentsAndStrings) {
  const std::set<std::string> names = {"json", "njson", "ordered_json", "Ordered"};
  struct Case {
    std::string source;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"auto v = nlohmann::json::parse(text);", {1}},
      {"auto v = nlohmann::json::parse(text, nullptr, false);", {1}},
      {"x;\nauto v = json::parse(text);", {2}},
      {"njson v = njson::parse(text);", {1}},
      {"bool ok = json::accept(text);", {1}},
      {"auto v = nlohmann::ordered_json::parse(t);", {1}},
      {"auto v = Ordered :: parse (t);", {1}},
      {"auto v = nlohmann::basic_json<std::map>::parse(t);", {1}},
      {"auto v = json::from_cbor(bytes);", {1}},
      {"json::sax_parse(text, &handler);", {1}},
      {"auto v = R\"({\"a\":1})\"_json;", {1}},
      {"using namespace nlohmann::literals;", {1}},
      // The reader, other parsers, comments and strings are not library parses.
      {"auto v = vq::json::parse_value(text);", {}},
      {"auto n = vq::json::parse(text);", {}},
      {"auto v = json::parse_value(text);", {}},
      {"auto u = url::parse(text);", {}},
      {"// json::parse(text) would not be bounded", {}},
      {"/* nlohmann::json::parse(text)\n */ int x = 1'000;", {}},
      {"const char* s = \"json::parse(text)\";", {}},
      {"auto s = R\"x(json::parse(t) \")x\";", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_parses(code_only(c.source), names), c.lines) << c.source;
}

TEST(JsonReaderOnly, NoSourceOutsideTheReaderParsesJsonWithTheLibrary) {
  const fs::path src = fs::path(vq::test::source_dir()) / "src";
  const fs::path reader = src / "common" / "json";
  const auto sources = vq::test::source_files_as_code();
  std::set<std::string> names;
  for (const auto& [path, code] : sources) names.merge(library_type_names(code));
  ASSERT_GT(sources.size(), 100u);
  ASSERT_TRUE(names.contains("json"));
  std::vector<std::string> found;
  for (const auto& [path, code] : sources) {
    if (fs::relative(path, reader).native().rfind("..", 0) != 0) continue;  // inside the reader
    for (int line : direct_parses(code, names))
      found.push_back(fs::relative(path, src).string() + ":" + std::to_string(line));
  }
  EXPECT_TRUE(found.empty()) << "JSON read with the library instead of vq::json (common/json/read.hpp):\n"
                             << testing::PrintToString(found);
}

}  // namespace
