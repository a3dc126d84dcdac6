#include "infra/extension/bundle_archive.hpp"

#include <gtest/gtest.h>

#include "infra/extension/test_bundles.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::gzip;
using test::make_tar;
using test::read_text;
using test::TarEntry;
using test::write_text;

const std::string kInvalid = "[INVALID_ARGUMENT] invalid bundle archive: ";

struct Extraction {
  test::ScratchDir dir;
  fs::path staging = dir / "cache/staging/one";
  std::string error;
  fs::path root;

  explicit Extraction(const std::string& archive_bytes) {
    write_text(dir / "bundle.tar.gz", archive_bytes);
    try {
      root = extract_bundle_archive(dir / "bundle.tar.gz", staging);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
};

TEST(BundleArchive, FindsTheBundleRoot) {
  const TarEntry manifest{"manifest.json", "{}"};
  {
    Extraction x(gzip(make_tar({manifest, {"./docs/a.txt", "A"}})));
    ASSERT_EQ(x.error, "");
    EXPECT_EQ(x.root, x.staging);
    EXPECT_EQ(read_text(x.staging / "docs/a.txt"), "A");
  }
  {
    Extraction x(test::package_targz("pkg", {{"manifest.json", "{}"}, {"lib/x.wasm", "bin"}}));
    ASSERT_EQ(x.error, "");
    EXPECT_EQ(x.root, x.staging / "pkg");
    EXPECT_EQ(read_text(x.root / "lib/x.wasm"), "bin");
  }
  {
    Extraction x(gzip(make_tar({{"a/manifest.json", "{}"}, {"b/manifest.json", "{}"}})));
    EXPECT_EQ(x.error, kInvalid + "archive manifest.json is missing");
  }
  // Ends right after the last entry, no zero block; signed checksums are accepted too.
  {
    TarEntry signed_entry{"manifest.json", "{}"};
    signed_entry.signed_checksum = true;
    Extraction x(gzip(make_tar({signed_entry}, 0)));
    EXPECT_EQ(x.error, "");
  }
}

TEST(BundleArchive, LongNamesAndPaxHeaders) {
  const std::string long_name = std::string(150, 'n') + "/" + std::string(140, 'm') + "/file.txt";
  Extraction x(gzip(make_tar({{"manifest.json", "{}"},
                              {"././@LongLink", long_name, 'L'},
                              {"short", "long-named"},
                              {"././@LongLink", "ignored-name", 'L'},
                              test::pax_entry({{"path", "pax/named.txt"}, {"size", "3"}}),
                              {"other", "abc"},
                              // A pax size may carry one "+"; it still overrides the header's.
                              test::pax_entry({{"path", "pax/plus.txt"}, {"size", "+3"}}),
                              {"other2", "abcdef"}})));
  ASSERT_EQ(x.error, "");
  EXPECT_EQ(read_text(x.staging / long_name), "long-named");
  EXPECT_EQ(read_text(x.staging / "pax/named.txt"), "abc");  // pax path wins over the long name
  EXPECT_EQ(read_text(x.staging / "pax/plus.txt"), "abc");
  EXPECT_FALSE(fs::exists(x.staging / "ignored-name"));
}

TEST(BundleArchive, UnsafeOrBrokenEntriesAreRefused) {
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
    int end_blocks = 2;
  };
  TarEntry bad_sum{"manifest.json", "{}"};
  bad_sum.bad_checksum = true;
  const std::vector<Case> cases = {
      {{{"../evil", "x"}}, "archive entry must have a safe relative path"},
      {{{"/etc/evil", "x"}}, "archive entry must have a safe relative path"},
      {{{"a\\b", "x"}}, "archive entry must have a safe relative path"},
      {{{"c:x", "x"}}, "archive entry must have a safe relative path"},
      {{{"ok/../../x", "x"}}, "archive entry must have a safe relative path"},
      {{{"link", "", '2'}}, "archive contains a link or special file"},
      {{{"hard", "", '1'}}, "archive contains a link or special file"},
      {{{"dev", "", '3'}}, "archive contains a link or special file"},
      {{{"./", "x"}}, "archive file path must not be empty"},
      {{bad_sum}, "invalid tar header checksum"},
      {{{"dup", "x"}, {"dup", "y"}}, "File exists"},
      // A file where a folder of a later entry belongs: the system's error, as for the duplicate.
      {{{"pkg/a", "x"}, {"pkg/a/b", "y"}}, "invalid bundle archive: File exists (os error 17)"},
      {{{"pkg/a", "x"}, {"pkg/a/b/", "", '5'}}, "invalid bundle archive: File exists (os error 17)"},
      {{{"meta", std::string(1'048'577, 'x'), 'x'}}, "tar metadata entry too large"},
  };
  for (const Case& c : cases) {
    Extraction x(gzip(make_tar(c.entries, c.end_blocks)));
    EXPECT_EQ(x.error.rfind(kInvalid, 0), 0u) << x.error;
    EXPECT_NE(x.error.find(c.error), std::string::npos) << x.error << " / expected " << c.error;
  }
  // A file whose contents stop before its declared size.
  EXPECT_EQ(Extraction(gzip(test::tar_header({"big", "", '0', "", 10}) + "abc")).error,
            kInvalid + "truncated archive entry");
  // A metadata entry of exactly the cap is read; a dot directory creates nothing.
  Extraction ok(gzip(make_tar({{"meta", std::string(1'048'576, 'x'), 'g'}, {"./", "", '5'}, {"manifest.json", "{}"}})));
  EXPECT_EQ(ok.error, "");
  // Not gzip at all, or cut short.
  EXPECT_EQ(Extraction("plain text").error.rfind(kInvalid + "gzip", 0), 0u);
  const std::string whole = gzip(make_tar({{"manifest.json", "{}"}}));
  EXPECT_EQ(Extraction(whole.substr(0, whole.size() - 10)).error.rfind(kInvalid, 0), 0u);
}

TEST(BundleArchive, CapsStopABomb) {
  // 300 MiB of zeros after the archive's end inflate from a few hundred KiB: the cap stops it.
  std::string tar = make_tar({{"manifest.json", "{}"}});
  tar.append(300u << 20, '\0');
  Extraction x(gzip(tar));
  EXPECT_EQ(x.error, kInvalid + "tar stream exceeds extraction limit");

  // A file declared larger than the extraction cap is refused before any byte is written.
  TarEntry huge{"huge", "", '0', "", static_cast<std::int64_t>(kMaxExtractedBytes) + 1};
  Extraction y(gzip(make_tar({huge})));
  EXPECT_EQ(y.error, kInvalid + "bundle exceeds 256 MiB after extraction");
  EXPECT_FALSE(fs::exists(y.staging / "huge"));

  // At most 20,000 files and folders: a stream of empty entries cannot fill the disk with names.
  std::vector<TarEntry> entries{{"manifest.json", "{}"}};
  entries.resize(kMaxArchiveEntries, TarEntry{"d", "", '5'});
  EXPECT_EQ(Extraction(gzip(make_tar(entries))).error, "");
  entries.push_back(TarEntry{"d", "", '5'});
  EXPECT_EQ(Extraction(gzip(make_tar(entries))).error, kInvalid + "archive has too many entries");
}

TEST(BundleArchive, StagingMustBeNew) {
  test::ScratchDir dir;
  write_text(dir / "a.tar.gz", gzip(make_tar({{"manifest.json", "{}"}})));
  fs::create_directories(dir / "staging");
  EXPECT_EQ(error_of([&] { extract_bundle_archive(dir / "a.tar.gz", dir / "staging"); })
                .rfind("[STORAGE] cannot create bundle staging directory: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { extract_bundle_archive(dir / "missing.tar.gz", dir / "staging2"); })
                .rfind("[STORAGE] cannot read bundle download: ", 0),
            0u);
}

TEST(BundleArchive, NumericFields) {
  EXPECT_EQ(parse_tar_number("0000644\0"), 0644u);
  EXPECT_EQ(parse_tar_number("   "), 0u);
  EXPECT_EQ(parse_tar_number(std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x02", 12)), 0x0102u);
  EXPECT_EQ(test::any_error_of([] { parse_tar_number("12a"); }), "invalid octal in tar header");
}

}  // namespace
}  // namespace vq::extension
