// The command check_for_updates: whether the release feed offers a newer version.
#pragma once

#include "host/invocation.hpp"

namespace kw::updater {

inline constexpr const char* kUpdaterErrorText = "Updater error: {}";
inline constexpr const char* kUpdateCheckFailedText = "Update check failed: {}";

// null when no newer release is offered, else the new version's text. Only checks.
runtime::Task<commands::CommandResult> check_for_updates(commands::Invocation in);

}  // namespace kw::updater
