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
  if (at >= code.size()) return {};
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

// Whether `what` is in the text at `at` (false past its end).
bool text_at(const std::string& code, std::size_t at, std::string_view what) {
  return at <= code.size() && code.compare(at, what.size(), what) == 0;
}

// Whether the text at `at` names a type of the JSON library: one of `type_names`, or a name
// qualified by nlohmann::. Sets `end` past the name (and its template arguments).
bool library_type_at(const std::string& code, std::size_t at, const std::set<std::string>& type_names,
                     std::size_t& end) {
  if (at > 0 && (is_word(code[at - 1]) || code[at - 1] == ':')) {
    // Only as the start of a name: `::nlohmann::json` is looked at from its first word.
    if (!(at >= 2 && text_at(code, at - 2, "::") && (at < 3 || !is_word(code[at - 3])))) return false;
  }
  std::string word = word_at(code, at);
  if (word.empty()) return false;
  std::size_t k = at + word.size();
  if (word == "nlohmann") {
    k = skip_spaces(code, k);
    if (!text_at(code, k, "::")) return false;
    k = skip_spaces(code, k + 2);
    word = word_at(code, k);
    if (word.empty()) return false;
    k += word.size();
  } else if (!type_names.contains(word)) {
    return false;
  }
  // Template arguments (basic_json<…>).
  std::size_t t = skip_spaces(code, k);
  if (t < code.size() && code[t] == '<') {
    int angle = 0;
    for (; t < code.size(); ++t) {
      if (code[t] == '<') ++angle;
      if (code[t] == '>' && --angle == 0) break;
    }
    k = t + 1;
  }
  end = k;
  return true;
}

// Names declared in the text as JSON values of the library: `json v`, `const nlohmann::json& v`,
// `ordered_json v{…}`, and `auto v = json::…` / `json(…)` / `json{…}`. Named per file, so a name
// used for a value of another type elsewhere in that file counts too.
std::set<std::string> library_value_names(const std::string& code, const std::set<std::string>& type_names) {
  std::set<std::string> names;
  for (std::size_t at = 0; at < code.size(); ++at) {
    if (!is_word(code[at]) || (at > 0 && is_word(code[at - 1]))) continue;
    std::size_t end = 0;
    if (word_at(code, at) == "auto") {
      // auto [&] name = <library type> :: | ( | {
      std::size_t k = skip_spaces(code, at + 4);
      while (k < code.size() && (code[k] == '&' || code[k] == '*')) k = skip_spaces(code, k + 1);
      const std::string name = word_at(code, k);
      k = skip_spaces(code, k + name.size());
      if (name.empty() || k >= code.size() || code[k] != '=' || text_at(code, k, "==")) continue;
      k = skip_spaces(code, k + 1);
      if (text_at(code, k, "::")) k += 2;
      if (!library_type_at(code, k, type_names, end)) continue;
      const std::size_t next = skip_spaces(code, end);
      if (next < code.size() && (code[next] == '(' || code[next] == '{' || text_at(code, next, "::")))
        names.insert(name);
      continue;
    }
    if (!library_type_at(code, at, type_names, end)) continue;
    std::size_t k = skip_spaces(code, end);
    if (text_at(code, k, "::")) continue;  // a member of the type, not a value of it
    for (;;) {
      if (k < code.size() && (code[k] == '&' || code[k] == '*')) {
        k = skip_spaces(code, k + 1);
      } else if (word_at(code, k) == "const") {
        k = skip_spaces(code, k + 5);
      } else {
        break;
      }
    }
    const std::string name = word_at(code, k);
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::size_t after = skip_spaces(code, k + name.size());
    if (after < code.size() && std::string_view(";={(,)[").find(code[after]) != std::string_view::npos)
      names.insert(name);
  }
  return names;
}

// The last name of the operand that starts at `at` (`v`, `*v`, `(v)`, `s.v`, `p->v`), and where
// it ends; empty when there is none.
std::string operand_after(const std::string& code, std::size_t at) {
  std::size_t k = skip_spaces(code, at);
  while (k < code.size() && (code[k] == '*' || code[k] == '(')) k = skip_spaces(code, k + 1);
  std::string name = word_at(code, k);
  for (k += name.size();;) {
    std::size_t m = skip_spaces(code, k);
    if (text_at(code, m, ".")) {
      m = skip_spaces(code, m + 1);
    } else if (text_at(code, m, "->")) {
      m = skip_spaces(code, m + 2);
    } else {
      break;
    }
    const std::string member = word_at(code, m);
    if (member.empty()) break;
    name = member;
    k = m + member.size();
  }
  return name;
}

// The name of the operand that ends just before `at` (`v`, `s.v`, `p->v`); empty when there is none.
std::string operand_before(const std::string& code, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
  std::size_t start = end;
  while (start > 0 && is_word(code[start - 1])) --start;
  return code.substr(start, end - start);
}

// Whether the `>>` at `at` closes two template argument lists rather than reading from a stream:
// its statement so far opens at least two that it has not closed.
bool closes_templates(const std::string& code, std::size_t at) {
  int open = 0;
  for (std::size_t k = at; k > 0; --k) {
    const char c = code[k - 1];
    if (c == ';' || c == '{' || c == '}') break;
    const char before = k >= 2 ? code[k - 2] : ' ';
    const char after = code[k];
    if (c == '<' && before != '<' && after != '<' && after != '=') ++open;
    if (c == '>' && before != '>' && after != '>' && after != '=' && before != '-') --open;
  }
  return open >= 2;
}

// Lines (from 1) that read JSON text with the library directly: its parse, accept and SAX
// functions (however reached: qualified, through a value, or named without a call), its
// binary-format readers, its parser's own parts, its stream operators (`in >> value`,
// `value << in`, operator>>(in, value)) and its string literal operator.
std::vector<int> direct_parses(const std::string& code, const std::set<std::string>& type_names) {
  std::vector<int> lines;
  const auto line_of = [&](std::ptrdiff_t at) {
    return 1 + static_cast<int>(std::count(code.begin(), code.begin() + at, '\n'));
  };
  const std::set<std::string> values = library_value_names(code, type_names);
  for (const std::string_view fn :
       {"parse", "accept", "sax_parse", "from_cbor", "from_msgpack", "from_bson", "from_ubjson", "from_bjdata"}) {
    for (std::size_t at = code.find(fn); at != std::string::npos; at = code.find(fn, at + 1)) {
      if (at > 0 && is_word(code[at - 1])) continue;
      std::size_t after = at + fn.size();
      if (after < code.size() && is_word(code[after])) continue;
      // Called through a value of the library's type: `value.parse(…)`, `p->accept(…)`.
      std::size_t dot = at;
      while (dot > 0 && std::isspace(static_cast<unsigned char>(code[dot - 1]))) --dot;
      if ((dot >= 1 && code[dot - 1] == '.') || (dot >= 2 && code.compare(dot - 2, 2, "->") == 0)) {
        if (values.contains(operand_before(code, dot - (code[dot - 1] == '.' ? 1 : 2))))
          lines.push_back(line_of(static_cast<std::ptrdiff_t>(at)));
        continue;
      }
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
  // The parser's own parts, used without the functions above.
  for (const std::string_view part : {"parser", "lexer", "input_adapter", "binary_reader", "json_sax_dom_parser",
                                      "json_sax_dom_callback_parser", "json_sax_acceptor", "iterator_input_adapter",
                                      "file_input_adapter", "input_stream_adapter"}) {
    for (std::size_t at = code.find(part); at != std::string::npos; at = code.find(part, at + 1)) {
      if ((at > 0 && is_word(code[at - 1])) || is_word(code[at + part.size()])) continue;
      std::size_t before = at;
      while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
      if (before >= 2 && text_at(code, before - 2, "::") && operand_before(code, before - 2) == "detail")
        lines.push_back(line_of(static_cast<std::ptrdiff_t>(at)));
    }
  }
  // The stream operators: `in >> value` (not a `>>` that closes templates, nor `>>=`), the
  // library's older `value << in`, and either called by name with a value among its arguments.
  for (std::size_t at = code.find(">>"); at != std::string::npos; at = code.find(">>", at + 1)) {
    if ((at > 0 && (code[at - 1] == '>' || code[at - 1] == '-')) || text_at(code, at + 2, "=") ||
        text_at(code, at + 2, ">"))
      continue;
    if (at >= 8 && text_at(code, at - 8, "operator")) continue;  // below
    if (closes_templates(code, at)) continue;
    if (values.contains(operand_after(code, at + 2))) lines.push_back(line_of(static_cast<std::ptrdiff_t>(at)));
  }
  for (std::size_t at = code.find("<<"); at != std::string::npos; at = code.find("<<", at + 1)) {
    if ((at > 0 && code[at - 1] == '<') || text_at(code, at + 2, "=") || text_at(code, at + 2, "<"))
      continue;
    if (at >= 8 && text_at(code, at - 8, "operator")) continue;  // below
    const std::string name = operand_before(code, at);
    if (!values.contains(name)) continue;
    // A value that starts the expression, not one further along a chain of output (`os << v << …`).
    std::size_t start = at;
    while (start > 0 && std::isspace(static_cast<unsigned char>(code[start - 1]))) --start;
    start -= name.size();
    while (start > 0 && std::isspace(static_cast<unsigned char>(code[start - 1]))) --start;
    if (start >= 2 && text_at(code, start - 2, "<<")) continue;
    lines.push_back(line_of(static_cast<std::ptrdiff_t>(at)));
  }
  for (const std::string_view op : {"operator>>", "operator<<"}) {
    for (std::size_t at = code.find(op); at != std::string::npos; at = code.find(op, at + 1)) {
      if (at > 0 && is_word(code[at - 1])) continue;
      std::size_t open = skip_spaces(code, at + op.size());
      if (open >= code.size() || code[open] != '(') continue;
      const std::size_t close = code.find(')', open);
      const std::string args = code.substr(open + 1, (close == std::string::npos ? code.size() : close) - open - 1);
      // operator<< with a value first reads into it; operator>> with one anywhere does.
      for (std::size_t k = 0; k < args.size(); ++k) {
        if (!is_word(args[k]) || (k > 0 && is_word(args[k - 1]))) continue;
        const std::string name = word_at(args, k);
        const bool first = args.find_first_not_of(" \t\n&*(") == k;
        if (values.contains(name) && (op == "operator>>" || first)) {
          lines.push_back(line_of(static_cast<std::ptrdiff_t>(at)));
          break;
        }
      }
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
      // Named without a call, or called through a value.
      {"auto read = &nlohmann::json::parse;", {1}},
      {"json v;\nv = v.parse(text);", {2}},
      {"const json& v = x;\nbool ok = v . accept(text);", {2}},
      // The parser's own parts.
      {"nlohmann::detail::parser<json, Adapter> p(make(text));", {1}},
      {"auto in = nlohmann::detail::input_adapter(text);", {1}},
      // The stream operators, into a value however it was declared and reached.
      {"json value;\nstd::istringstream(text) >> value;", {2}},
      {"nlohmann::ordered_json v{};\nin >> v;", {2}},
      {"auto v = json::object();\nin >> (v);", {2}},
      {"struct S { njson body; };\nvoid f(S& s) { in >> s.body; }", {2}},
      {"void f(Ordered* out) { in >> *out; }", {1}},
      {"json doc;\ndoc << in;", {2}},
      {"json doc;\noperator>>(in, doc);", {2}},
      {"json doc;\nnlohmann::operator<<(doc, in);", {2}},
      // The reader, other parsers, comments and strings are not library parses.
      {"auto v = vq::json::parse_value(text);", {}},
      {"auto n = vq::json::parse(text);", {}},
      {"auto v = json::parse_value(text);", {}},
      {"auto u = url::parse(text);", {}},
      {"// json::parse(text) would not be bounded", {}},
      {"/* nlohmann::json::parse(text)\n */ int x = 1'000;", {}},
      {"const char* s = \"json::parse(text)\";", {}},
      {"auto s = R\"x(json::parse(t) \")x\";", {}},
      // Other stream operators, and `>>` that closes templates, read no JSON.
      {"json v;\nint n = 0;\nin >> n;", {}},
      {"json v;\nstd::cout << v << v.dump();", {}},
      {"json v;\nstd::map<int, std::vector<int>> v;", {}},
      {"json v;\nn >>= 2;\nv = json::object();", {}},
      {"json v;\nauto s = v.dump();", {}},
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
