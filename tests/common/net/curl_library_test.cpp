#include "common/net/curl_library.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <fstream>
#include <string>

#include "support/scratch_dir.hpp"

namespace vq::net {
namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The daemon's own libcurl entry points open the library and pass every kind of option value
// (long, pointer, function, curl_off_t) and every kind of information pointer through unchanged.
// A file:// transfer shows each one took effect.
TEST(HttpClientLibrary, PassesEveryKindOfValueThrough) {
  test::ScratchDir dir;
  const auto file = dir.path() / "body.txt";
  std::ofstream(file) << "0123456789";
  const std::string url = "file://" + file.string();

  struct Case {
    const char* name;
    long nobody;
    curl_off_t resume_from;
    std::string expected_body;
  };
  for (const Case& c : {Case{"whole", 0, 0, "0123456789"}, Case{"from offset 4", 0, 4, "456789"},
                        Case{"head only", 1, 0, ""}}) {
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr) << c.name;
    EXPECT_TRUE(curl_library_loaded());
    std::string body;
    int marker = 0;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "file"), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOBODY, c.nobody), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, c.resume_from), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK) << c.name;
    EXPECT_EQ(body, c.expected_body) << c.name;

    char* effective = nullptr;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
    EXPECT_EQ(std::string(effective ? effective : ""), url) << c.name;
    void* held = nullptr;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &held), CURLE_OK);
    EXPECT_EQ(held, &marker);
    curl_off_t downloaded = -1;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
    EXPECT_EQ(downloaded, static_cast<curl_off_t>(c.expected_body.size())) << c.name;
    curl_easy_cleanup(easy);
  }
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace vq::net
