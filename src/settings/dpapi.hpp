// The step that opens a protected blob of the current user. This system has no
// such facility, so the built-in step always fails; tests put in their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kw::settings {

// The clear bytes, or none when the blob cannot be opened.
using UnprotectStep = std::optional<std::vector<std::uint8_t>> (*)(std::span<const std::uint8_t> blob);

// Runs the current step.
std::optional<std::vector<std::uint8_t>> unprotect_blob(std::span<const std::uint8_t> blob);

// Puts in another step (none restores the built-in one); returns the previous.
UnprotectStep replace_unprotect_step(UnprotectStep step);

}  // namespace kw::settings
