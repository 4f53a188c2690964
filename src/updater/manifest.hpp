// The release manifest, latest.json, published with every release.
//
// Format (a JSON object; other keys are ignored):
//   {
//     "version": "0.2.0",                     // required: the release's SemVer 2.0 version
//     "notes": "What changed",                // optional text, shown as the update's body
//     "pub_date": "2025-03-01T12:00:00Z",     // optional RFC 3339 publication date
//     "platforms": {                          // needed when the version is newer than ours
//       "linux-x86_64": {                     // "linux-" followed by the machine name (uname -m)
//         "url": "https://.../kestrelway-ai-desktop",   // the package: the new program file
//         "signature": "dW50cnVzdGVk..."      // standard base64 of the package's .minisig file
//       }
//     }
//   }
// The package is the program file itself; it is installed only when its
// minisign signature verifies against the built-in public key.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/semver.hpp"

namespace kw::updater {

// Error texts of the manifest.
inline constexpr const char* kInvalidManifestText = "Invalid update manifest: {}";
inline constexpr const char* kNoPlatformText = "The update manifest offers no package for {}";
inline constexpr const char* kInvalidPlatformText =
    "Invalid update manifest: the entry for {} needs a url and a base64 signature";

struct Release {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  nlohmann::json platforms = nlohmann::json::object();
};

struct PlatformPackage {
  std::string url;
  std::string signature;  // the .minisig file's text
};

Result<Release> parse_manifest(std::string_view text);

// The package entry for `platform`, its signature decoded from base64.
Result<PlatformPackage> package_for(const Release& release, std::string_view platform);

// This machine's platform key, e.g. "linux-x86_64".
std::string current_platform();

}  // namespace kw::updater
