// PIN rules and bcrypt hashing. Hashing and checking are slow on purpose:
// callers run them on the blocking pool only.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::away {

inline constexpr const char* kScreenPinRuleText = "PIN must be 4-12 digits";
inline constexpr const char* kEmergencyPinRuleText = "Emergency PIN must be 6-12 digits";
inline constexpr const char* kHashErrorText = "Hash error: {}";
// While away mode is engaged the PINs stay as they are: only they lift it.
inline constexpr const char* kPinLockedText = "Cannot change a PIN while Away Mode is engaged";

inline constexpr std::size_t kScreenPinMinDigits = 4;
inline constexpr std::size_t kEmergencyPinMinDigits = 6;
inline constexpr std::size_t kPinMaxDigits = 12;

inline constexpr unsigned long kBcryptCost = 10;
inline constexpr std::size_t kSaltBytes = 16;

// Only ASCII digits count; the length is in bytes.
bool valid_screen_pin(std::string_view pin);
bool valid_emergency_pin(std::string_view pin);

// A "$2b$10$" bcrypt text over a fresh salt from the system's random source.
Result<std::string> hash_pin(std::string_view pin);

// Whether `pin` matches `hash`; a hash that is not valid bcrypt gives false.
bool check_pin(std::string_view pin, std::string_view hash);

// The screen PIN, or the emergency PIN when one is set, unlocks.
bool check_unlock_pin(std::string_view pin, std::string_view pin_hash, std::string_view emergency_pin_hash);

}  // namespace kw::away
