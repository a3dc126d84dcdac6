// The relay extension's manifest: written once, left alone while current, repaired when not.
#include "infra/browser_relay/relay_extension_manifest.hpp"

#include "domain/fs/layout.hpp"
#include "support/scratch_dir.hpp"
#include "support/text_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vq::relay {
namespace {

using nlohmann::json;

TEST(RelayExtensionManifest, WrittenWhenMissingOrDifferentOnly) {
  test::ScratchDir dir;
  const auto path = layout::relay_extension_dir(dir.path()) / "manifest.json";
  EXPECT_TRUE(write_relay_extension_manifest(dir.path()));
  const json written = json::parse(test::read_text(path));
  EXPECT_EQ(written, relay_extension_manifest());
  EXPECT_EQ(written.at("manifest_version"), 3);
  // An extension of this version passes every version gate of the relay.
  EXPECT_EQ(written.at("version"), "0.1.3");

  EXPECT_FALSE(write_relay_extension_manifest(dir.path()));
  for (const char* stale : {R"({"name":"old","version":"0.0.1"})", "not json", ""}) {
    test::write_text(path, stale);
    EXPECT_TRUE(write_relay_extension_manifest(dir.path())) << stale;
    EXPECT_EQ(json::parse(test::read_text(path)), relay_extension_manifest()) << stale;
  }
}

}  // namespace
}  // namespace vq::relay
