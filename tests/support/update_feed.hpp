// Fixtures for update tests: minisign key pairs and signatures made with
// Debian's minisign, and a loopback HTTP(S) server that plays the release feed.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kw::test {

// A key pair of our own, made by `minisign -G` in `dir`.
struct MinisignKeys {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;    // the key file's text
  std::string public_base64;  // the form the updater's settings hold
};

enum class SignAs { Prehashed, Legacy };

MinisignKeys make_minisign_keys(const std::filesystem::path& dir);
// Signs `file` with `minisign -S` and answers the .minisig text.
std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file, SignAs algorithm,
                          const std::string& trusted_comment = "timestamp:0\tfile:package");
std::string base64(std::string_view bytes);

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
struct TestCertificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TestCertificate make_loopback_certificate(const std::filesystem::path& dir);

// Serves fixed answers on 127.0.0.1 at a free port until destroyed.
class FeedServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // for redirects
  };

  FeedServer();                                             // plain HTTP
  explicit FeedServer(const TestCertificate& certificate);  // HTTPS
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;
  ~FeedServer();

  void set(const std::string& path, Answer answer);
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int hits(const std::string& path);

 private:
  void start();
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
};

// A latest.json for `version` offering, for `platform`, `package_url` with `signature` (the .minisig text).
std::string manifest_json(const std::string& version, const std::string& platform, const std::string& package_url,
                          const std::string& signature);

}  // namespace kw::test
