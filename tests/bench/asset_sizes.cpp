// Prints the stored (Brotli) and plain sizes of the embedded web files.
#include <cstdio>

#include "config/embedded_assets.hpp"

int main() {
  kw::config::EmbeddedAssetMap assets;
  std::size_t stored_total = 0, plain_total = 0;
  for (const auto& key : assets.keys()) {
    const auto* record = assets.find(key);
    std::printf("%-32s %8zu stored %8zu plain\n", key.c_str(), record->stored.size(), record->plain_size);
    stored_total += record->stored.size();
    plain_total += record->plain_size;
  }
  std::printf("%-32s %8zu stored %8zu plain\n", "total", stored_total, plain_total);
}
