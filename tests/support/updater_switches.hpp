// The two environment variables through which a test build of the program
// (configured with -DKW_TEST_SWITCHES=ON) takes the updater's feed and
// key. Tests that point the updater at a loopback feed through them skip in a
// build without the option, where the program ignores them.
#pragma once

#include <gtest/gtest.h>

namespace kw::test {

inline constexpr const char* kUpdateEndpointVariable = "KESTRELWAY_AI_UPDATE_ENDPOINT";
inline constexpr const char* kUpdatePubkeyVariable = "KESTRELWAY_AI_UPDATE_PUBKEY";

#ifdef KW_TEST_SWITCHES
inline constexpr bool kUpdaterSwitchesBuilt = true;
#else
inline constexpr bool kUpdaterSwitchesBuilt = false;
#endif

}  // namespace kw::test

#define KW_SKIP_WITHOUT_UPDATER_SWITCHES()                                                                         \
  do {                                                                                                             \
    if (!::kw::test::kUpdaterSwitchesBuilt) GTEST_SKIP() << "needs a build configured with -DKW_TEST_SWITCHES=ON"; \
  } while (false)
