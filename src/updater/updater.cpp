#include "updater/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "common/fill.hpp"
#include "platform/process.hpp"
#include "platform/warning.hpp"
#include "updater/install.hpp"

namespace kw::updater {

namespace {

constexpr const char* kDownloadNamePattern = "kestrelway-ai-update-XXXXXX";

#ifdef KW_TEST_SWITCHES
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Names the variable in a warning; only a test build has them.
constexpr const char* kEndpointSource = kEndpointVariable;
constexpr const char* kPubkeySource = kPubkeyVariable;
#else
constexpr const char* kEndpointSource = "the test override";
constexpr const char* kPubkeySource = "the test override";
#endif

// A download's temporary file, removed when done with.
class TempFile {
 public:
  static Result<TempFile> create() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(ec.message());
    std::string path = (dir / kDownloadNamePattern).string();
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return fail(platform::os_error_text(errno));
    return TempFile(fd, std::move(path));
  }
  TempFile(TempFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  Status append(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(platform::os_error_text(errno));
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<std::string> read_all() const {
    std::string bytes;
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
      ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(platform::os_error_text(errno));
      }
      if (n == 0) return bytes;
      bytes.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

Result<std::string> download(const std::string& url, const FetchLimits& limits, const TlsTrust& trust) {
  auto file = TempFile::create();
  if (!file) return fail(fill(kDownloadFailedText, file.error()));
  std::optional<std::string> write_error;
  auto fetched = fetch(url, limits, trust, [&](const char* data, std::size_t size) {
    auto written = file->append(data, size);
    if (!written) write_error = written.error();
    return bool(written);
  });
  if (write_error) return fail(fill(kDownloadFailedText, *write_error));
  if (!fetched) return fail(fetched.error());
  auto bytes = file->read_all();
  if (!bytes) return fail(fill(kDownloadFailedText, bytes.error()));
  return bytes;
}

Result<Release> fetch_manifest(const Updater& updater, const std::string& endpoint) {
  std::string body;
  auto fetched = fetch(endpoint, updater.manifest_limits, updater.trust, [&](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  });
  if (!fetched) return fail(fetched.error());
  return parse_manifest(body);
}

}  // namespace

Overrides overrides_from_environment() {
#ifdef KW_TEST_SWITCHES
  return {non_empty_env(kEndpointVariable), non_empty_env(kPubkeyVariable)};
#else
  return {};
#endif
}

Result<Updater> make_updater(const config::UpdaterSettings& settings, std::string_view current_version,
                             const Overrides& overrides) {
  Updater updater;
  updater.endpoints = overrides.endpoint ? std::vector<std::string>{*overrides.endpoint} : settings.endpoints;
  if (updater.endpoints.empty()) return fail(kNoEndpointText);
  for (const auto& endpoint : updater.endpoints) {
    if (auto url = parse_update_url(endpoint); !url) return fail(url.error());
  }
  auto key = parse_public_key_base64(overrides.pubkey ? *overrides.pubkey : settings.pubkey);
  if (!key) return fail(key.error());
  updater.key = *key;
  auto current = parse_semver(current_version);
  if (!current) return fail(current.error());
  updater.current = std::move(*current);

  if (overrides.endpoint)
    platform::write_warning(fill(kEndpointOverrideWarning, {kEndpointSource, *overrides.endpoint}));
  if (overrides.pubkey)
    platform::write_warning(fill(kPubkeyOverrideWarning, {kPubkeySource, key_id_text(updater.key.key_id)}));
  return updater;
}

Result<Updater> make_updater(const config::ApplicationContext& context) {
  return make_updater(context.config.updater, context.config.identity.version, overrides_from_environment());
}

Result<std::optional<Update>> check(const Updater& updater) {
  std::string last_error = kNoEndpointText;
  for (const auto& endpoint : updater.endpoints) {
    auto release = fetch_manifest(updater, endpoint);
    if (!release) {
      last_error = release.error();
      continue;
    }
    if (compare_precedence(release->version, updater.current) <= 0) return std::optional<Update>();
    auto package = package_for(*release, updater.platform);
    if (!package) return fail(package.error());
    if (auto url = parse_update_url(package->url); !url) return fail(url.error());
    return std::optional<Update>(Update{
        .version = release->version.text,
        .current_version = updater.current.text,
        .date = release->pub_date,
        .body = release->notes,
        .package = std::move(*package),
    });
  }
  return fail(last_error);
}

Result<VerifiedPackage> download_verified(const Updater& updater, const Update& update) {
  auto signature = parse_signature_file(update.package.signature);
  if (!signature) return fail(signature.error());
  auto bytes = download(update.package.url, updater.package_limits, updater.trust);
  if (!bytes) return fail(bytes.error());
  if (auto verified = verify_signature(updater.key, *signature, *bytes); !verified) return fail(verified.error());
  return VerifiedPackage{.version = update.version, .bytes = std::move(*bytes)};
}

Status install(const VerifiedPackage& package, const std::filesystem::path& target) {
  return replace_program(target, package.bytes);
}

Status download_and_install(const Updater& updater, const Update& update, const std::filesystem::path& target) {
  auto package = download_verified(updater, update);
  if (!package) return fail(package.error());
  return install(*package, target);
}

}  // namespace kw::updater
