/*
 * Answers which CLI serves a provider, and whether that CLI is installed and signed in.
 * provider_cli_info maps provider names to constant records of CLI name, npm package and login
 * command, with alias names sharing a record. cli_auth_status combines a PATH lookup of the CLI
 * name with a look in the profile directory for the provider's sign-in file from kSignInFiles,
 * which counts when it is a regular file of at least a minimum size. Only for an entry marked
 * has_account does it read a second accounts file and take its "active" string. File and parse
 * failures read as not signed in or no account; only an unknown provider is an error.
 */
#include "proxies/provider_cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "common/fill.hpp"
#include "common/utf8.hpp"
#include "platform/profile.hpp"
#include "proxies/cli_path.hpp"

namespace kw::proxies {

namespace {

namespace fs = std::filesystem;

constexpr ProviderCli kClaude{"claude", "@anthropic-ai/claude-code", "claude auth login"};
constexpr ProviderCli kCodex{"codex", "@openai/codex", "codex login"};
constexpr ProviderCli kGemini{"gemini", "@google/gemini-cli", "gemini"};

// Where a provider's CLI keeps its sign-in, relative to the profile directory.
struct SignInFile {
  std::string_view provider;
  std::string_view dir;
  std::string_view file;
  // The sign-in counts only when the file has at least this many bytes.
  std::uintmax_t min_size;  // smaller files (such as "{}") hold no credentials
  // Whether an accounts file beside the sign-in names the active account.
  bool has_account;
};

// Three bytes: "{}" is two, so an empty JSON object counts as no sign-in.
constexpr std::uintmax_t kMinCredentialSize = 3;
constexpr std::array<SignInFile, 5> kSignInFiles{{
    {"claude", ".claude", ".credentials.json", kMinCredentialSize, false},
    {"anthropic", ".claude", ".credentials.json", kMinCredentialSize, false},
    {"codex", ".codex", "auth.json", kMinCredentialSize, false},
    {"openai", ".codex", "auth.json", kMinCredentialSize, false},
    {"gemini", ".gemini", "oauth_creds.json", 0, true},
}};
constexpr std::string_view kGeminiAccountsFile = "google_accounts.json";
constexpr std::size_t kReadChunk = 16384;

// Linear search over the table; the first entry with an equal name wins.
const SignInFile* sign_in_file(std::string_view provider) {
  for (const auto& entry : kSignInFiles)
    if (entry.provider == provider) return &entry;
  return nullptr;
}

// A regular file (links followed) of at least `min_size` bytes; any failure reads as no.
bool credential_present(const fs::path& file, std::uintmax_t min_size) {
  std::error_code ec;
  // With the error_code overload a failed status reads as not a regular file instead of throwing.
  if (!fs::is_regular_file(fs::status(file, ec))) return false;
  auto size = fs::file_size(file, ec);
  // A failed size sets ec, so the answer is false whatever size holds.
  return !ec && size >= min_size;
}

// The whole file; none when it cannot be opened or read (a folder, for example).
std::optional<std::string> read_whole_file(const fs::path& file) {
  // O_CLOEXEC keeps the descriptor out of any child spawned while it is open.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[kReadChunk];
  ssize_t got = 0;
  // An interrupted read is retried; the loop ends at end of file (0) or at any other error.
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  // Only a real read error leaves got negative here, e.g. EISDIR for a folder; the partial text is
  // dropped.
  if (got < 0) return std::nullopt;
  return text;
}

std::optional<std::string> read_account(const fs::path& file) {
  auto text = read_whole_file(file);
  // Text that is not valid UTF-8 is rejected before the parser sees it.
  if (!text || !valid_utf8(*text)) return std::nullopt;
  auto value = parse_json_text(*text);
  if (!value) return std::nullopt;
  return active_account(*value);
}

}  // namespace

std::optional<ProviderCli> provider_cli_info(std::string_view provider) {
  // Exact, case-sensitive matches; any other spelling is unknown.
  if (provider == "claude" || provider == "anthropic") return kClaude;
  if (provider == "codex" || provider == "openai") return kCodex;
  if (provider == "gemini") return kGemini;
  return std::nullopt;
}

Result<json> parse_json_text(std::string_view text) {
  try {
    // json::parse throws on malformed input or anything but white space after the value; the
    // exception text becomes the failure.
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

std::optional<std::string> active_account(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("active");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<json> cli_auth_status(const std::string& provider) {
  auto info = provider_cli_info(provider);
  if (!info) return fail(fill(kUnknownProviderText, {provider}));
  // Checked apart from the sign-in, so a sign-in file can be reported without an installed CLI.
  const bool cli_installed = find_cli_on_path(std::string(info->cli_name), extended_cli_path());

  bool signed_in = false;
  std::optional<std::string> account;
  const SignInFile* sign_in = sign_in_file(provider);
  // Without a profile directory or a table entry, signed_in stays false.
  if (auto home = platform::profile_dir(); home && sign_in) {
    const fs::path dir = *home / sign_in->dir;
    signed_in = credential_present(dir / sign_in->file, sign_in->min_size);
    // The accounts file is read only once a sign-in is present.
    if (signed_in && sign_in->has_account) account = read_account(dir / kGeminiAccountsFile);
  }

  return json{{"provider", provider},
              {"cli_installed", cli_installed},
              {"signed_in", signed_in},
              {"account", account ? json(*account) : json(nullptr)},
              {"npm_pkg", info->npm_package}};
}

}  // namespace kw::proxies
