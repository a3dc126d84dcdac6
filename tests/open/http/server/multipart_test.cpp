#include "open/http/server/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vq::http {
namespace {

struct Extracted {
  bool found = false;
  std::string content;
  std::string headers;
};

// Feeds `body` in chunks of `step` bytes, as the transport would.
Extracted extract(const std::string& boundary, const std::string& body, std::size_t step) {
  Extracted out;
  MultipartFirstFile reader(boundary, [&](std::string_view bytes) { out.content.append(bytes); });
  for (std::size_t at = 0; at < body.size(); at += step) reader.feed(std::string_view(body).substr(at, step));
  reader.finish();
  out.found = reader.found_file();
  out.headers = reader.file_headers();
  if (!out.found) out.content.clear();
  return out;
}

TEST(MultipartFirstFile, FirstFilePartWhateverTheChunking) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> content;  // none: no file part
  };
  const std::string file_part = "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n";
  const Case cases[] = {
      {"text field first, file second", "--abc\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nhello\r\n--abc\r\n" +
                                            file_part + "line1\r\nline2\r\n--abc--\r\n",
       "line1\r\nline2"},
      {"content that looks like a delimiter's start", "--abc\r\n" + file_part + "x\r\n--ab\r\n-abc\r\n--abc--", "x\r\n--ab\r\n-abc"},
      {"empty content", "--abc\r\n" + file_part + "\r\n--abc--", ""},
      {"delimiter right after the blank line", "--abc\r\n" + file_part + "--abc--", ""},
      {"one byte before the delimiter is kept", "--abc\r\n" + file_part + "Z--abc--", "Z"},
      {"no closing delimiter: the rest of the body", "--abc\r\n" + file_part + "tail bytes", "tail bytes"},
      {"only the first file part", "--abc\r\n" + file_part + "one\r\n--abc\r\n" + file_part + "two\r\n--abc--", "one"},
      {"no file part", "--abc\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--abc--\r\n", std::nullopt},
      {"no blank line after the delimiter", "--abc\r\nContent-Disposition: form-data; filename=\"a\"", std::nullopt},
      {"no delimiter at all", "plain body", std::nullopt},
      {"preamble before the first delimiter", "junk\r\n--abc\r\n" + file_part + "data\r\n--abc--", "data"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.body.size() + 1}) {
      const Extracted got = extract("abc", c.body, step);
      ASSERT_EQ(got.found, c.content.has_value()) << c.what << " step " << step;
      if (c.content) {
        EXPECT_EQ(got.content, *c.content) << c.what << " step " << step;
      }
    }
  }
}

// A header block longer than any a form may have still opens the file part: the upload's caller
// bounds the body, and the block with it.
TEST(MultipartFirstFile, LongHeaderBlockStillOpensTheFilePart) {
  const std::string body = "--b\r\nX-Pad: " + std::string(MultipartReader::kMaxHeaderBlock + 10, 'p') +
                           "; filename=\"a\"\r\n\r\ndata\r\n--b--";
  for (std::size_t step : {std::size_t{4096}, body.size()}) {
    const Extracted got = extract("b", body, step);
    ASSERT_TRUE(got.found) << step;
    EXPECT_EQ(got.content, "data") << step;
  }
}

TEST(MultipartFirstFile, LargeContentStreamsThrough) {
  // Content many times the size of any buffer the reader keeps comes out whole and in order.
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string body = "--zz\r\nContent-Disposition: form-data; filename=\"big\"\r\n\r\n" + content + "\r\n--zz--\r\n";
  EXPECT_EQ(extract("zz", body, 1000).content, content);
}

TEST(MultipartHeaders, BoundaryNameAndContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"abc\""), "abc");
  // Everything after "boundary=" belongs to it, a following parameter included.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc; charset=utf-8"), "abc; charset=utf-8");
  EXPECT_EQ(multipart_boundary("multipart/form-data; Boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);

  EXPECT_EQ(multipart_file_name("\r\nContent-Disposition: form-data; filename=\"photo.PNG\"\r\n"), "photo.PNG");
  EXPECT_EQ(multipart_file_name("filename=\"\""), "");
  EXPECT_EQ(multipart_file_name("filename=\"open"), "open");
  EXPECT_EQ(multipart_file_name("filename=bare"), std::nullopt);

  EXPECT_EQ(multipart_content_type("\r\nCONTENT-TYPE:  image/png \r\nX: y"), "image/png");
  EXPECT_EQ(multipart_content_type("\r\nContent-Type:    \r\n"), std::nullopt);
  EXPECT_EQ(multipart_content_type("\r\nX: y"), std::nullopt);
}

TEST(MultipartForm, BoundaryOfTheContentType) {
  EXPECT_EQ(form_data_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_data_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_EQ(form_data_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(form_data_boundary("text/plain; boundary=abc"), std::nullopt);
  EXPECT_EQ(form_data_boundary(""), std::nullopt);
}

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string data = {};
  bool ended = false;
};

// Every part of a form body fed in chunks of `step` bytes; throws MultipartError.
std::vector<FormPart> read_form(const std::string& body, std::string_view boundary, std::size_t step) {
  std::vector<FormPart> parts;
  MultipartReader reader(boundary, MultipartReader::Dialect::form,
                         {.begin = [&](const MultipartHead& h) { parts.push_back({h.name, h.file_name, h.content_type}); },
                          .data = [&](std::string_view bytes) { parts.back().data.append(bytes); },
                          .end = [&] { parts.back().ended = true; }});
  for (std::size_t at = 0; at < body.size(); at += step) reader.feed(std::string_view(body).substr(at, step));
  reader.finish();
  return parts;
}

TEST(MultipartForm, PartsInOrderWithNamesFileNamesAndBytesWhateverTheChunking) {
  const std::string body =
      "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"teamId\"\r\n\r\nteam_a\r\n"
      "--B\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a;b.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\n--Bnot\r\n\r\n--B--\r\nepilogue --B\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{5}, body.size()}) {
    const auto parts = read_form(body, "B", step);
    ASSERT_EQ(parts.size(), 2u) << step;
    EXPECT_EQ(parts[0].name, "teamId");
    EXPECT_EQ(parts[0].file_name, std::nullopt);
    EXPECT_EQ(parts[0].data, "team_a");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].file_name, "a;b.txt");
    EXPECT_EQ(parts[1].content_type, "text/plain");
    EXPECT_EQ(parts[1].data, "line1\r\n--Bnot\r\n") << step;
    EXPECT_TRUE(parts[0].ended && parts[1].ended);
  }
}

TEST(MultipartForm, MalformedBodiesAreRefused) {
  const std::string oversized = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " +
                                std::string(MultipartReader::kMaxHeaderBlock, 'x') + "\r\n\r\nv\r\n--B--";
  for (const std::string& body :
       std::vector<std::string>{"", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                                "--B\r\nX: y\r\n\r\nv\r\n--B--", "--Bx", "x--B\r\n", "--B\r\nno colon\r\n\r\nv\r\n--B--",
                                oversized})
    for (std::size_t step : {std::size_t{2}, body.size() + 1})
      EXPECT_THROW(read_form(body, "B", step), MultipartError) << body.substr(0, 60);
}

TEST(MultipartForm, LargeContentStreamsThroughInBoundedPieces) {
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string body = "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n" + content +
                           "\r\n--zz--\r\n";
  std::string got;
  std::size_t largest = 0;
  MultipartReader reader("zz", MultipartReader::Dialect::form,
                         {.begin = nullptr,
                          .data =
                              [&](std::string_view bytes) {
                                got.append(bytes);
                                largest = std::max(largest, bytes.size());
                              },
                          .end = nullptr});
  for (std::size_t at = 0; at < body.size(); at += 4096) reader.feed(std::string_view(body).substr(at, 4096));
  reader.finish();
  EXPECT_EQ(got, content);
  EXPECT_LE(largest, 4096u + 8u);  // never more than a chunk and the held-back delimiter
}

}  // namespace
}  // namespace vq::http
