// The embedded web files: every file of ui/ is in the map under its absolute
// path, decompresses to the same bytes, and the scripts carry their digests.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"

namespace kw::config {
namespace {

namespace fs = std::filesystem;

// The source tree's ui folder, located through a build-time macro, is the reference the embedded
// map is checked against.
const fs::path kUi = fs::path(KW_REPO_DIR) / "ui";

// Read in binary so bytes compare exactly; a file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files the build embeds: everything under ui/ but the package files,
// installed modules and hidden files.
std::set<std::string> ui_keys() {
  std::set<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(kUi)) {
    if (!entry.is_regular_file()) continue;
    // Appended to a named string: `"/" + <temporary>` draws a false -Wrestrict from GCC 12 at -O3.
    std::string rel = "/";
    // Keys use forward slashes under a leading "/", e.g. ui/assets/app.js becomes
    // "/assets/app.js"; the "/." test drops hidden files and anything inside hidden folders at any
    // depth.
    rel += fs::relative(entry.path(), kUi).generic_string();
    if (rel.starts_with("/node_modules/") || rel == "/package.json" || rel == "/package-lock.json" ||
        rel.find("/.") != std::string::npos)
      continue;
    keys.insert(rel);
  }
  return keys;
}

// Formats the digest as a CSP source, 'sha256-<standard base64>'; the buffer length macro already
// counts the terminating NUL.
std::string csp_sha256(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

TEST(EmbeddedAssets, HoldThePagesUnderTheirAbsolutePaths) {
  EmbeddedAssetMap assets;
  auto keys = assets.keys();
  for (const char* page : {"/index.html", "/away-overlay.html"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), page), keys.end()) << page;
  // The map must hold exactly the files on disk, none missing and none extra.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), ui_keys());
  EXPECT_EQ(assets.find("index.html"), nullptr) << "keys are found by exact comparison";
  EXPECT_EQ(assets.find("/INDEX.HTML"), nullptr);
  EXPECT_FALSE(assets.read("/missing.html"));
}

TEST(EmbeddedAssets, DecompressToTheBytesOfTheFilesInUi) {
  EmbeddedAssetMap assets;
  for (const std::string& key : ui_keys()) {
    auto plain = assets.read(key);
    ASSERT_TRUE(plain) << key;
    // substr(1) drops the leading "/" so the key joins under kUi; joining an absolute path would
    // replace kUi instead.
    EXPECT_TRUE(*plain == file_bytes(kUi / key.substr(1))) << key << " differs from the file";
    const AssetRecord* record = assets.find(key);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->plain_size, plain->size());
  }
}

TEST(EmbeddedAssets, CarryTheDigestsOfTheirScripts) {
  // libsodium must initialise before hashing.
  ASSERT_GE(sodium_init(), 0);
  EmbeddedAssetMap assets;
  std::set<std::string> expected;
  for (const std::string& key : ui_keys()) {
    const AssetRecord* record = assets.find(key);
    ASSERT_NE(record, nullptr) << key;
    // Only .js files carry a digest; every other asset must have an empty one.
    if (key.ends_with(".js")) {
      const std::string digest = csp_sha256(file_bytes(kUi / key.substr(1)));
      EXPECT_EQ(record->csp_hash, digest) << key;
      expected.insert(digest);
    } else {
      EXPECT_STREQ(record->csp_hash, "") << key;
    }
  }
  EXPECT_FALSE(expected.empty());
  auto hashes = assets.script_hashes();
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
  // A context built from a fresh map must expose the same digest set.
  auto context = build_app_context(EmbeddedAssetMap());
  EXPECT_EQ(std::set<std::string>(context.script_hashes.begin(), context.script_hashes.end()), expected);
}

TEST(EmbeddedAssets, AreServedWithTheirContentTypes) {
  EXPECT_EQ(mime_type("/index.html"), "text/html");
  EXPECT_EQ(mime_type("/assets/main-CSuPlyKN.js"), "text/javascript");
  EXPECT_EQ(mime_type("/assets/main-DGt4n5Yi.css"), "text/css");
  EXPECT_EQ(mime_type("/assets/fonts/x.woff2"), "font/woff2");
}

}  // namespace
}  // namespace kw::config
