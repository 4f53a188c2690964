// Build-time tool: writes a C++ source holding the web files Brotli-compressed
// (with their plain sizes and, for scripts, SHA-256 digests in
// content-security-policy source form) and further files as raw bytes.
//
//   embed_assets OUT.cpp --asset /key=path ... --raw name=path ...
#include <brotli/encode.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string csp_digest(const std::string& plain) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 2 || sodium_init() < 0) return 2;
  struct Item {
    std::string name, path;
  };
  std::vector<Item> assets, raws;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i], spec = argv[i + 1];
    auto eq = spec.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad spec " + spec);
    (flag == "--asset" ? assets : raws).push_back({spec.substr(0, eq), spec.substr(eq + 1)});
  }
  std::ostringstream out;
  out << "// Generated at build time; do not edit.\n#include \"config/embedded_assets.hpp\"\n\n"
         "namespace kw::config {\nnamespace {\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    write_bytes(out, "asset_" + std::to_string(i), brotli(read_file(assets[i].path)));
  for (std::size_t i = 0; i < raws.size(); ++i) write_bytes(out, "raw_" + std::to_string(i), read_file(raws[i].path));
  out << "}  // namespace\n\nconst std::vector<AssetRecord>& asset_records() {\n  static const "
         "std::vector<AssetRecord> records{\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::string plain = read_file(assets[i].path);
    std::string digest = ends_with(assets[i].name, ".js") ? csp_digest(plain) : "";
    out << "      {\"" << assets[i].name << "\", {asset_" << i << ", sizeof asset_" << i << "}, " << plain.size()
        << "u, \"" << digest << "\"},\n";
  }
  out << "  };\n  return records;\n}\n\nstd::span<const unsigned char> raw_file(std::string_view name) {\n";
  for (std::size_t i = 0; i < raws.size(); ++i)
    out << "  if (name == \"" << raws[i].name << "\") return {raw_" << i << ", sizeof raw_" << i << "};\n";
  out << "  return {};\n}\n\n}  // namespace kw::config\n";
  std::ofstream file(argv[1], std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
} catch (const std::exception& e) {
  std::cerr << "embed_assets: " << e.what() << "\n";
  return 1;
}
