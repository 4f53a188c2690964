/*
 * Keeps the current unprotect step in an atomic function pointer that starts at a step always
 * answering none. replace_unprotect_step swaps in a new step, with null meaning the built-in one,
 * and returns the old step.
 */
#include "settings/dpapi.hpp"

#include <atomic>

namespace kw::settings {

namespace {

std::optional<std::vector<std::uint8_t>> no_unprotect(std::span<const std::uint8_t>) { return std::nullopt; }

std::atomic<UnprotectStep> current_step{no_unprotect};

}  // namespace

std::optional<std::vector<std::uint8_t>> unprotect_blob(std::span<const std::uint8_t> blob) {
  return current_step.load()(blob);
}

UnprotectStep replace_unprotect_step(UnprotectStep step) { return current_step.exchange(step ? step : no_unprotect); }

}  // namespace kw::settings
