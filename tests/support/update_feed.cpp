/*
 * Builds the pieces of an update feed for tests. It runs the minisign and openssl tools to make
 * keys, signatures and a self-signed loopback certificate, and encodes bytes as base64. A
 * FeedServer answers GET on every path from a mutex-guarded map of fixed answers and counts each
 * hit. set() and hits() can be called while its thread serves.
 */
#include "support/update_feed.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace kw::test {

namespace {

void run_or_throw(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.in = platform::StreamSpec::null();
  options.err = platform::StreamSpec::null();
  auto done = platform::run_capture(options);
  // Throws both when the tool cannot be started and when it exits with a nonzero status; stdin and
  // stderr go to null.
  if (!done || done->status != 0) throw std::runtime_error(program + " failed");
}

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters; a leftover one or two bytes are padded
  // with "==" or "=". For "M" (77), the top six bits give 19 ('T') and the next six give 16 ('Q'):
  // "TQ==". Empty input gives "".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

MinisignKeys make_minisign_keys(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  MinisignKeys keys{dir / "update.pub", dir / "update.key", "", ""};
  // -W leaves the secret key without a password, so signing later needs no input.
  run_or_throw("minisign", {"-G", "-W", "-p", keys.public_file.string(), "-s", keys.secret_file.string()});
  keys.public_text = read_bytes(keys.public_file);
  // The whole key file, comment line included, is what gets encoded.
  keys.public_base64 = base64(keys.public_text);
  return keys;
}

std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file, SignAs algorithm,
                          const std::string& trusted_comment) {
  auto sig = file.string() + ".minisig";
  std::vector<std::string> args{"-S", "-s",           keys.secret_file.string(), "-m", file.string(), "-x", sig,
                                "-t", trusted_comment};
  // -l asks minisign for a legacy signature; without it the file is signed prehashed.
  if (algorithm == SignAs::Legacy) args.push_back("-l");
  run_or_throw("minisign", args);
  return read_bytes(sig);
}

TestCertificate make_loopback_certificate(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestCertificate certificate{dir / "cert.pem", dir / "key.pem"};
  // An EC P-256 key with no passphrase (-nodes), valid for one day. The subjectAltName IP lets
  // clients that check the host match 127.0.0.1.
  run_or_throw("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", certificate.key_file.string(), "-out", certificate.cert_file.string(), "-days",
                           "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  return certificate;
}

FeedServer::FeedServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") { start(); }

FeedServer::FeedServer(const TestCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.cert_file.c_str(), certificate.key_file.c_str())),
      scheme_("https") {
  start();
}

void FeedServer::start() {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Hits are counted before the lookup, so requests that get a 404 are counted too.
    ++hits_[req.path];
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    // The Location header is set only when the answer names one.
    if (!it->second.location.empty()) res.set_header("Location", it->second.location);
    res.set_content(it->second.body, "application/octet-stream");
  });
  // bind_to_any_port answers -1 on failure.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the loop runs is lost and the join would hang
  // (a test that skips at once does that): return only once it serves.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FeedServer::~FeedServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FeedServer::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::string FeedServer::url(const std::string& path) const {
  // `path` is appended as it stands, so it should begin with '/'.
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

int FeedServer::hits(const std::string& path) {
  std::lock_guard lock(mutex_);
  // operator[] adds a zero count for a path never asked for, so asking is fine before any request.
  return hits_[path];
}

std::string manifest_json(const std::string& version, const std::string& platform, const std::string& package_url,
                          const std::string& signature) {
  // The signature goes into the manifest as the base64 of the whole .minisig text, which is how
  // the updater reads it.
  nlohmann::json manifest{
      {"version", version},
      {"notes", "Release " + version},
      {"pub_date", "2025-03-01T12:00:00Z"},
      {"platforms", {{platform, {{"url", package_url}, {"signature", base64(signature)}}}}},
  };
  return manifest.dump(2);
}

}  // namespace kw::test
