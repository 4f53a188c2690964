/*
 * Indexes the generated asset records by path and serves them. find and read look a key up
 * exactly, and read inflates the Brotli bytes into a buffer sized from the recorded plain size.
 * script_hashes gathers the digests the build tool wrote for scripts.
 */
#include "config/embedded_assets.hpp"

#include <brotli/decode.h>

namespace kw::config {

EmbeddedAssetMap::EmbeddedAssetMap() {
  // The stored pointers stay valid because asset_records hands out a reference to one long-lived
  // vector; a duplicate key keeps its first record.
  for (const auto& record : asset_records()) by_key_.emplace(record.key, &record);
}

const AssetRecord* EmbeddedAssetMap::find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

std::optional<std::string> EmbeddedAssetMap::read(std::string_view key) const {
  const AssetRecord* record = find(key);
  if (!record) return std::nullopt;
  std::string plain(record->plain_size, '\0');
  std::size_t size = plain.size();
  auto status = BrotliDecoderDecompress(record->stored.size(), record->stored.data(), &size,
                                        reinterpret_cast<uint8_t*>(plain.data()));
  // A decoded size other than the recorded one, or any decoder failure, counts as corrupt data and
  // gives none rather than partial bytes.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != record->plain_size) return std::nullopt;
  return plain;
}

std::vector<std::string> EmbeddedAssetMap::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, record] : by_key_) out.push_back(key);
  return out;
}

std::vector<std::string> EmbeddedAssetMap::script_hashes() const {
  std::vector<std::string> out;
  for (const auto& [key, record] : by_key_)
    if (*record->csp_hash) out.emplace_back(record->csp_hash);
  return out;
}

std::string_view mime_type(std::string_view key) {
  auto ends = [&](std::string_view ext) {
    return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace kw::config
