// The provider CLIs: which CLI serves a provider, whether it is installed and
// whether it holds a sign-in.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::proxies {

using json = nlohmann::json;

inline constexpr const char* kUnknownProviderText = "Unknown provider: {}";

struct ProviderCli {
  std::string_view cli_name;
  std::string_view npm_package;
  std::string_view login_command;
};

// The CLI record of a provider name (exact, case-sensitive); none for other names.
std::optional<ProviderCli> provider_cli_info(std::string_view provider);

// The whole text as one JSON value; white space may follow it, nothing else.
Result<json> parse_json_text(std::string_view text);

// The member "active" of an object when it is a string; else none.
std::optional<std::string> active_account(const json& value);

// {"provider", "cli_installed", "signed_in", "account", "npm_pkg"} for the page.
Result<json> cli_auth_status(const std::string& provider);

}  // namespace kw::proxies
