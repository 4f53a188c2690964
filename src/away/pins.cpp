/*
 * Checks PINs against digit-only length rules and turns them into bcrypt texts and back. hash_pin
 * draws salt bytes with fill_random, lets crypt_gensalt_rn build a "$2b$" setting at kBcryptCost,
 * then hashes with crypt_rn into a crypt_data of its own. check_pin hashes again with the stored
 * text as the setting and compares with same_text, and check_unlock_pin applies it to the screen
 * hash and the emergency hash.
 */
#include "away/pins.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "platform/process.hpp"

namespace kw::away {

namespace {

constexpr const char* kBcryptPrefix = "$2b$";
constexpr std::size_t kBcryptTextLength = 60;
// Prefixes accepted when checking; hashing itself writes only kBcryptPrefix.
constexpr std::array<std::string_view, 4> kBcryptVersions{"$2a$", "$2b$", "$2x$", "$2y$"};

// Both bounds are inclusive: with 4 and 12, "0123" passes while "123" and "12a4" fail.
bool only_digits_within(std::string_view pin, std::size_t min, std::size_t max) {
  return pin.size() >= min && pin.size() <= max &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status fill_random(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at `got` until `size` are
  // filled; an interrupted call is retried, any other error ends the draw.
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Compares without stopping at the first difference.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Each byte pair is XORed and ORed into diff, so one differing byte leaves it nonzero: '2'
  // against '3' gives 1.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Only bcrypt texts are checked; other crypt formats never verify.
bool bcrypt_text(std::string_view hash) {
  return hash.size() == kBcryptTextLength &&
         std::any_of(kBcryptVersions.begin(), kBcryptVersions.end(),
                     [&](std::string_view version) { return hash.starts_with(version); });
}

}  // namespace

bool valid_screen_pin(std::string_view pin) { return only_digits_within(pin, kScreenPinMinDigits, kPinMaxDigits); }

bool valid_emergency_pin(std::string_view pin) {
  return only_digits_within(pin, kEmergencyPinMinDigits, kPinMaxDigits);
}

Result<std::string> hash_pin(std::string_view pin) {
  // The C interface ends the text at a NUL byte; such a PIN cannot be hashed faithfully.
  if (pin.find('\0') != std::string_view::npos) return fail(fill(kHashErrorText, "the PIN contains a NUL byte"));
  std::array<unsigned char, kSaltBytes> salt{};
  if (auto drawn = fill_random(salt.data(), salt.size()); !drawn) return fail(fill(kHashErrorText, drawn.error()));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (!::crypt_gensalt_rn(kBcryptPrefix, kBcryptCost, reinterpret_cast<const char*>(salt.data()),
                          static_cast<int>(salt.size()), setting.data(), static_cast<int>(setting.size())))
    return fail(fill(kHashErrorText, platform::os_error_text(errno)));
  // make_unique value-initializes the scratch area, so it starts zeroed.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(pin);
  const char* hashed = ::crypt_rn(phrase.c_str(), setting.data(), data.get(), sizeof(crypt_data));
  // A null result or one starting with '*' is crypt's failure mark; when errno is 0, EINVAL is
  // reported so the error still names a cause.
  if (!hashed || hashed[0] == '*') return fail(fill(kHashErrorText, platform::os_error_text(errno ? errno : EINVAL)));
  return std::string(hashed);
}

bool check_pin(std::string_view pin, std::string_view hash) {
  if (!bcrypt_text(hash) || pin.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(pin);
  const std::string setting(hash);
  // With the stored text as setting, crypt reuses its version, cost and salt, so the right PIN
  // reproduces that exact 60-character text.
  const char* hashed = ::crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!hashed || hashed[0] == '*') return false;
  return same_text(hashed, hash);
}

bool check_unlock_pin(std::string_view pin, std::string_view pin_hash, std::string_view emergency_pin_hash) {
  const bool screen = check_pin(pin, pin_hash);
  // Runs whenever an emergency hash is set, also after a screen-PIN match.
  const bool emergency = !emergency_pin_hash.empty() && check_pin(pin, emergency_pin_hash);
  return screen || emergency;
}

}  // namespace kw::away
