/*
 * Turns the manifest's JSON text into a Release and picks this machine's package from it.
 * parse_manifest checks the version and optional texts and keeps the platforms object as raw JSON.
 * package_for then looks up the key that current_platform builds and decodes that entry's
 * signature.
 */
#include "updater/manifest.hpp"

#include <sys/utsname.h>

#include "updater/minisign.hpp"

namespace kw::updater {

namespace {

using nlohmann::json;

// An optional text member: absent or null is none; another type is an error.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  // Absent or null gives an empty optional; any other non-text type is an error naming the key.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fill(kInvalidManifestText, std::string("\"") + key + "\" is not a text"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Release> parse_manifest(std::string_view text) {
  // Parsed without exceptions: malformed text yields a discarded value rather than throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail(fill(kInvalidManifestText, "not JSON"));
  if (!doc.is_object()) return fail(fill(kInvalidManifestText, "not a JSON object"));
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return fail(fill(kInvalidManifestText, "no \"version\" text"));
  // The version must parse as SemVer; the parser's reason is wrapped in the manifest error.
  auto parsed = parse_semver(version->get<std::string>());
  if (!parsed) return fail(fill(kInvalidManifestText, parsed.error()));

  Release release;
  release.version = std::move(*parsed);
  auto notes = optional_text(doc, "notes");
  if (!notes) return fail(notes.error());
  release.notes = std::move(*notes);
  auto date = optional_text(doc, "pub_date");
  if (!date) return fail(date.error());
  release.pub_date = std::move(*date);
  // Without a platforms object the Release keeps an empty object, so package_for then fails with
  // kNoPlatformText.
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(fill(kInvalidManifestText, "\"platforms\" is not an object"));
    release.platforms = *platforms;
  }
  return release;
}

Result<PlatformPackage> package_for(const Release& release, std::string_view platform) {
  auto entry = release.platforms.find(std::string(platform));
  if (entry == release.platforms.end()) return fail(fill(kNoPlatformText, platform));
  auto invalid = [&] { return fail(fill(kInvalidPlatformText, platform)); };
  if (!entry->is_object()) return invalid();
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return invalid();
  // The decoded text is the .minisig file, ready for parse_signature_file.
  auto decoded = decode_base64(signature->get<std::string>());
  if (!decoded) return invalid();
  return PlatformPackage{url->get<std::string>(), std::move(*decoded)};
}

std::string current_platform() {
  utsname names{};
  if (uname(&names) != 0) return "linux-unknown";
  // For example, a machine name "x86_64" gives "linux-x86_64".
  return std::string("linux-") + names.machine;
}

}  // namespace kw::updater
