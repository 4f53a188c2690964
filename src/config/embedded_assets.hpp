// The web files and other files built into the program.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw::config {

struct AssetRecord {
  const char* key;                        // absolute path, e.g. "/index.html"
  std::span<const unsigned char> stored;  // Brotli-compressed bytes
  std::size_t plain_size;
  const char* csp_hash;  // "'sha256-…'" for scripts, "" otherwise
};

// Generated at build time.
const std::vector<AssetRecord>& asset_records();
std::span<const unsigned char> raw_file(std::string_view name);

// A read-only map from asset path to its stored bytes; found by exact key.
class EmbeddedAssetMap {
 public:
  EmbeddedAssetMap();
  const AssetRecord* find(std::string_view key) const;
  // The decompressed bytes, or none for an unknown key or corrupt data.
  std::optional<std::string> read(std::string_view key) const;
  std::vector<std::string> keys() const;
  // Digests of the scripts in content-security-policy source form.
  std::vector<std::string> script_hashes() const;

 private:
  std::map<std::string, const AssetRecord*, std::less<>> by_key_;
};

// The content type of an asset path, from its extension.
std::string_view mime_type(std::string_view key);

}  // namespace kw::config
