// The updater: checks the release feed for a newer version, downloads its
// package, verifies the package's minisign signature and installs it.
//
// The program takes its feed and the key that packages must be signed with
// from the built-in configuration only. Test builds (configured with
// -DKW_TEST_SWITCHES=ON, never a shipped one) also read two
// environment variables, so that tests can use a loopback feed and keys of
// their own; each use writes a warning line, and the signature check applies
// whatever the key:
//   KESTRELWAY_AI_UPDATE_ENDPOINT  the URL of a latest.json, in place of the built-in endpoints
//   KESTRELWAY_AI_UPDATE_PUBKEY    the standard base64 of a minisign public-key file, in place of the built-in key
// Without the option the names are not compiled in at all: whoever can set
// the program's environment must not be able to choose what it installs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "config/app_context.hpp"
#include "updater/http_fetch.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace kw::updater {

#ifdef KW_TEST_SWITCHES
inline constexpr bool kTestSwitches = true;
inline constexpr const char* kEndpointVariable = "KESTRELWAY_AI_UPDATE_ENDPOINT";
inline constexpr const char* kPubkeyVariable = "KESTRELWAY_AI_UPDATE_PUBKEY";
#else
inline constexpr bool kTestSwitches = false;
#endif

// Error and warning texts of the updater.
inline constexpr const char* kNoEndpointText = "No update endpoint is configured";
inline constexpr const char* kNoUpdateText = "No update is available";
inline constexpr const char* kDownloadFailedText = "Could not store the download: {}";
inline constexpr const char* kEndpointOverrideWarning = "Warning: the update endpoint is taken from {}: {}";
inline constexpr const char* kPubkeyOverrideWarning = "Warning: the update public key is taken from {} (key id {})";

inline constexpr FetchLimits kManifestLimits{
    .max_bytes = 1024 * 1024,
    .connect_timeout = std::chrono::seconds(10),
    .read_timeout = std::chrono::seconds(30),
    .total_time = std::chrono::seconds(60),
};
inline constexpr FetchLimits kPackageLimits{
    .max_bytes = 256 * 1024 * 1024,
    .connect_timeout = std::chrono::seconds(10),
    .read_timeout = std::chrono::seconds(30),
    .total_time = std::chrono::minutes(30),
};

struct Overrides {
  std::optional<std::string> endpoint;
  std::optional<std::string> pubkey;
};

// The two variables, when set and not empty, in a test build; none otherwise.
Overrides overrides_from_environment();

struct Updater {
  std::vector<std::string> endpoints;  // tried in order until one answers
  PublicKey key;
  SemVer current;
  std::string platform = current_platform();
  TlsTrust trust;
  FetchLimits manifest_limits = kManifestLimits;
  FetchLimits package_limits = kPackageLimits;
};

// A newer release, as offered by the feed.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  PlatformPackage package;
};

Result<Updater> make_updater(const config::UpdaterSettings& settings, std::string_view current_version,
                             const Overrides& overrides);
// From the built-in configuration and the environment.
Result<Updater> make_updater(const config::ApplicationContext& context);

// Fetches the manifest; none when its version is not newer than ours. Writes nothing.
Result<std::optional<Update>> check(const Updater& updater);

// An update's package, downloaded and verified against the updater's key.
struct VerifiedPackage {
  std::string version;
  std::string bytes;
};

// The first step: downloads the package through a temporary file and verifies
// its signature. Writes nothing that stays.
Result<VerifiedPackage> download_verified(const Updater& updater, const Update& update);

// The second step: replaces `target` with a verified package. A failure leaves `target` as it was.
Status install(const VerifiedPackage& package, const std::filesystem::path& target);

// Both steps. Any failure leaves `target` as it was.
Status download_and_install(const Updater& updater, const Update& update, const std::filesystem::path& target);

}  // namespace kw::updater
