#pragma once
// Reading the daemon's own sources for the checks over src/ that keep one rule in one home (the
// JSON reader, the bounded whole read): each source as code only, so a comment or a string that
// names a forbidden call is not taken for one.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vq::test {

// The text with comments removed and the contents of string and character literals blanked
// (their quotes kept), lines kept where they were.
std::string code_only(const std::string& source);

// True for a letter, a digit or '_'.
bool is_word(char c);

// The line (from 1) of byte `at`.
int line_at(const std::string& code, std::size_t at);

// Every C++ source under src/ of the checkout (.cpp, .hpp, .h), each as code_only.
std::vector<std::pair<std::filesystem::path, std::string>> source_files_as_code();

}  // namespace vq::test
