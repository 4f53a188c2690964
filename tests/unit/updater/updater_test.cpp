/*
 * Tests the Updater as a whole: building it from settings and overrides, checking a feed for a
 * newer release, and downloading, verifying and installing a signed package over a program in a
 * temporary prefix. check fetches only the manifest and compares versions. download_verified
 * fetches the package and checks its minisign signature without touching the program; install then
 * writes it, and download_and_install does both. Tests assert that the installed program and the
 * download directory are left as they were whenever a step fails.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/local_ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/update_feed.hpp"
#include "support/updater_switches.hpp"
#include "updater/install.hpp"

namespace kw::updater {
namespace {

using test::SignAs;

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Names are sorted so comparisons do not depend on directory iteration order.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A feed on loopback, keys of our own, an installed program in a temporary
// prefix and a temporary directory of our own (TMPDIR) for downloads.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = test::make_minisign_keys(home_.path() / "keys");
    other_keys_ = test::make_minisign_keys(home_.path() / "other-keys");
    tmp_ = home_.path() / "tmp";
    std::filesystem::create_directories(tmp_);
    // Pointing TMPDIR at tmp_ sends downloads there, so each test can assert that nothing is left
    // behind.
    tmpdir_.emplace("TMPDIR", tmp_.string());
    program_ = home_.path() / "prefix" / "bin" / "kestrelway-ai-desktop";
    test::write_bytes(program_, "#!/bin/sh\necho old\n");
    // The program starts executable; the install test changes its mode to 0750 to see that the
    // mode survives replacement.
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    package_ = home_.path() / "release" / "kestrelway-ai-desktop";
    test::write_bytes(package_, "#!/bin/sh\necho new\n");
  }

  // Publishes `version` with a package signed as given.
  void publish(const std::string& version, const std::string& signature, const std::string& package_bytes) {
    // Bytes and signature are given separately so a test can serve bytes that do not match the
    // signature.
    feed_.set("/pkg", {200, package_bytes, ""});
    feed_.set("/latest.json",
              {200, test::manifest_json(version, current_platform(), feed_.url("/pkg"), signature), ""});
  }
  void publish(const std::string& version, SignAs algorithm = SignAs::Prehashed) {
    // Signs package_'s current bytes and serves exactly those bytes, so the pair verifies.
    publish(version, test::minisign_sign(keys_, package_, algorithm), test::read_bytes(package_));
  }

  // Builds from one loopback endpoint and the fixture's key, with no overrides. On failure it
  // records the error and returns a default Updater.
  Updater updater(const std::string& current = "0.1.0-alpha.4") {
    config::UpdaterSettings settings{{feed_.url("/latest.json")}, keys_.public_base64};
    auto made = make_updater(settings, current, {});
    EXPECT_TRUE(made) << made.error();
    return made.value_or(Updater{});
  }

  test::TempHome home_;
  test::FeedServer feed_;
  test::MinisignKeys keys_, other_keys_;
  std::filesystem::path tmp_, program_, package_;
  std::optional<test::ScopedEnv> tmpdir_;
};

// Only the manifest is read: /pkg gets no hits, no file appears in the home or tmp_, and the
// program keeps its old bytes. The record carries the manifest's date, notes and package URL.
TEST_F(UpdaterTest, ANewerReleaseIsReportedAndNothingIsWritten) {
  publish("0.1.0");
  auto before = entries(home_.path());
  auto update = check(updater());
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "0.1.0");
  EXPECT_EQ((*update)->current_version, "0.1.0-alpha.4");
  EXPECT_EQ((*update)->date, "2025-03-01T12:00:00Z");
  EXPECT_EQ((*update)->body, "Release 0.1.0");
  EXPECT_EQ((*update)->package.url, feed_.url("/pkg"));
  EXPECT_EQ(feed_.hits("/pkg"), 0);
  EXPECT_EQ(entries(home_.path()), before);
  EXPECT_TRUE(entries(tmp_).empty());
  EXPECT_EQ(test::read_bytes(program_), "#!/bin/sh\necho old\n");
}

// Equal precedence, including a different build suffix, and older versions give an empty optional
// rather than an error. Publishing alpha.10 afterwards shows the same setup does report a newer
// release.
TEST_F(UpdaterTest, TheSameOrAnOlderReleaseIsNoUpdate) {
  for (const char* offered : {"0.1.0-alpha.4", "0.1.0-alpha.4+build.7", "0.1.0-alpha.3", "0.0.9", "0.1.0-alpha"}) {
    publish(offered);
    auto update = check(updater());
    ASSERT_TRUE(update) << offered << ": " << update.error();
    EXPECT_FALSE(update->has_value()) << offered;
  }
  publish("0.1.0-alpha.10");
  EXPECT_TRUE(check(updater()).value().has_value());
}

// Covers each way a manifest can fail: not JSON, not an object, no version, a bad version, notes
// not a text, no entry for this platform, an entry without url and signature, a non-loopback http
// url, and a body one byte over kManifestLimits.max_bytes (1048576 in the message), which fails
// while fetching.
TEST_F(UpdaterTest, AFeedThatCannotBeUsedIsAnError) {
  std::string url = feed_.url("/latest.json");
  struct Case {
    std::string manifest;
    std::string expected;
  } cases[] = {
      {"not json", "Invalid update manifest: not JSON"},
      {"[]", "Invalid update manifest: not a JSON object"},
      {R"({"notes": "x"})", "Invalid update manifest: no \"version\" text"},
      {R"({"version": "1.0"})", "Invalid update manifest: Invalid version \"1.0\""},
      {R"({"version": "1.0.0", "notes": 5})", "Invalid update manifest: \"notes\" is not a text"},
      {R"({"version": "1.0.0"})", "The update manifest offers no package for " + current_platform()},
      {R"({"version": "1.0.0", "platforms": {")" + current_platform() + R"(": {"url": "https://example.org/p"}}})",
       "Invalid update manifest: the entry for " + current_platform() + " needs a url and a base64 signature"},
      {R"({"version": "1.0.0", "platforms": {")" + current_platform() +
           R"(": {"url": "http://example.org/p", "signature": "AAAA"}}})",
       "Refusing http://example.org/p: plain HTTP is only allowed on the loopback interface"},
      {std::string(kManifestLimits.max_bytes + 1, ' '),
       "Could not fetch " + url + ": the response is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    feed_.set("/latest.json", {200, c.manifest, ""});
    auto update = check(updater());
    ASSERT_FALSE(update) << c.manifest.substr(0, 80);
    EXPECT_EQ(update.error(), c.expected);
  }
  // An older release needs no package entry.
  feed_.set("/latest.json", {200, R"({"version": "0.0.1"})", ""});
  // A release older than the current one is accepted without any platforms, so the version
  // comparison comes before the platform entry is required.
  EXPECT_FALSE(check(updater()).value().has_value());
}

// A connection failure on the first endpoint falls through to the next one. With only the dead
// endpoint, the error is that fetch's own text, with no prefix.
TEST_F(UpdaterTest, EndpointsAreTriedInOrder) {
  publish("0.2.0");
  std::string dead = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/latest.json";
  config::UpdaterSettings settings{{dead, feed_.url("/latest.json")}, keys_.public_base64};
  auto update = check(make_updater(settings, "0.1.0", {}).value());
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ((*update)->version, "0.2.0");

  settings.endpoints = {dead};
  EXPECT_EQ(check(make_updater(settings, "0.1.0", {}).value()).error(),
            "Could not fetch " + dead + ": could not connect");
}

// Both algorithms install: the bytes are replaced, the 0750 mode is kept, no staging or backup
// file stays beside the program, and tmp_ ends empty. The program is rewritten at the top of each
// pass, so the second pass starts from the old bytes.
TEST_F(UpdaterTest, AGoodPackageReplacesTheInstalledProgram) {
  for (SignAs algorithm : {SignAs::Prehashed, SignAs::Legacy}) {
    test::write_bytes(program_, "#!/bin/sh\necho old\n");
    std::filesystem::permissions(program_, std::filesystem::perms(0750));
    publish("0.2.0", algorithm);
    auto u = updater();
    auto update = check(u).value().value();
    auto installed = download_and_install(u, update, program_);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_bytes(program_), "#!/bin/sh\necho new\n");
    EXPECT_EQ(std::filesystem::status(program_).permissions(), std::filesystem::perms(0750));
    EXPECT_EQ(entries(program_.parent_path()), std::vector<std::string>{"kestrelway-ai-desktop"});
    EXPECT_TRUE(entries(tmp_).empty());
  }
}

TEST_F(UpdaterTest, APackageThatFailsAnyCheckChangesNothing) {
  std::string good_bytes = test::read_bytes(package_);
  std::string good_signature = test::minisign_sign(keys_, package_, SignAs::Prehashed);
  std::string foreign_signature = test::minisign_sign(other_keys_, package_, SignAs::Prehashed);
  std::string tampered_comment = good_signature;
  // Adding 18, the length of "\ntrusted comment: ", gives the start of the comment text. Replacing
  // that text with "file:other" leaves the global signature no longer matching.
  auto comment_at = tampered_comment.find("\ntrusted comment: ") + 18;
  tampered_comment.replace(comment_at, tampered_comment.find('\n', comment_at) - comment_at, "file:other");
  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"bad signature", good_signature, good_bytes + "tampered", kBadSignatureText},
      {"another key", foreign_signature, good_bytes,
       "The package was signed with another key (" +
           key_id_text(parse_public_key_file(other_keys_.public_text)->key_id) + ")"},
      {"tampered trusted comment", tampered_comment, good_bytes, kBadTrustedCommentText},
      {"malformed signature", "untrusted comment: x\n", good_bytes, "Invalid signature: expected four lines"},
      {"package too large", good_signature, std::string(2000, 'x'),
       "Could not fetch " + feed_.url("/pkg") + ": the response is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    publish("0.2.0", c.signature, c.bytes);
    auto u = updater();
    // Lowering the package limit to 1000 makes the 2000-byte case fail while fetching /pkg. Every
    // case must leave the program, its directory and tmp_ untouched.
    u.package_limits.max_bytes = 1000;
    auto update = check(u).value().value();
    auto installed = download_and_install(u, update, program_);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.expected) << c.name;
    EXPECT_EQ(test::read_bytes(program_), "#!/bin/sh\necho old\n") << c.name;
    EXPECT_EQ(entries(program_.parent_path()), std::vector<std::string>{"kestrelway-ai-desktop"}) << c.name;
    EXPECT_TRUE(entries(tmp_).empty()) << c.name;
  }
}

// download_verified holds the version and bytes in memory and removes its temporary file; install
// then writes them. Bytes swapped under an honest signature fail at the download step.
TEST_F(UpdaterTest, DownloadingOnlyVerifiesAndTheInstallStepWritesTheProgram) {
  test::write_bytes(program_, "#!/bin/sh\necho old\n");
  publish("0.2.0");
  auto u = updater();
  auto update = check(u).value().value();
  auto package = download_verified(u, update);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->version, "0.2.0");
  EXPECT_EQ(package->bytes, "#!/bin/sh\necho new\n");
  EXPECT_EQ(test::read_bytes(program_), "#!/bin/sh\necho old\n") << "downloading installs nothing";
  EXPECT_TRUE(entries(tmp_).empty()) << "the download's temporary file is gone";

  ASSERT_TRUE(install(*package, program_));
  EXPECT_EQ(test::read_bytes(program_), "#!/bin/sh\necho new\n");

  publish("0.2.0", test::minisign_sign(keys_, package_, SignAs::Prehashed), "#!/bin/sh\necho tampered\n");
  auto tampered = download_verified(u, check(u).value().value());
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), kBadSignatureText);
}

TEST_F(UpdaterTest, InstallingWhereNoProgramIsFailsCleanly) {
  publish("0.2.0");
  auto u = updater();
  auto update = check(u).value().value();
  auto missing = home_.path() / "prefix" / "bin" / "missing";
  // No file exists at this path. Only the message prefix is checked, because the detail after the
  // colon comes from the failing file operation.
  auto installed = download_and_install(u, update, missing);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("Could not install the update at " + missing.string() + ": "))
      << installed.error();
  EXPECT_TRUE(entries(tmp_).empty());
}

// Where the override warnings say the values come from.
std::string override_source(const char* variable) {
  // Builds with the switches name the variable; other builds name the test override.
  return test::kUpdaterSwitchesBuilt ? variable : "the test override";
}

// Errors come in turn from no endpoints, a bad current version, a non-loopback http endpoint and a
// bad override key. Overrides passed directly replace the endpoints and key, and each prints a
// warning on stderr; the key warning includes the key id.
TEST_F(UpdaterTest, SettingsAndOverridesBuildTheUpdater) {
  config::UpdaterSettings settings{{"https://example.org/latest.json"}, keys_.public_base64};
  EXPECT_EQ(make_updater({{}, keys_.public_base64}, "0.1.0", {}).error(), "No update endpoint is configured");
  EXPECT_EQ(make_updater(settings, "0.1", {}).error(), "Invalid version \"0.1\"");
  EXPECT_EQ(make_updater({{"http://example.org/latest.json"}, keys_.public_base64}, "0.1.0", {}).error(),
            "Refusing http://example.org/latest.json: plain HTTP is only allowed on the loopback interface");
  EXPECT_EQ(make_updater(settings, "0.1.0", {.endpoint = std::nullopt, .pubkey = "AAAA"}).error(),
            "Invalid public key: the key line is not a minisign key");

  testing::internal::CaptureStderr();
  auto overridden =
      make_updater(settings, "0.1.0", {.endpoint = feed_.url("/latest.json"), .pubkey = other_keys_.public_base64});
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(overridden) << overridden.error();
  EXPECT_EQ(overridden->endpoints, std::vector<std::string>{feed_.url("/latest.json")});
  EXPECT_EQ(overridden->key.key, parse_public_key_base64(other_keys_.public_base64)->key);
  EXPECT_EQ(warnings, "Warning: the update endpoint is taken from " + override_source(test::kUpdateEndpointVariable) +
                          ": " + feed_.url("/latest.json") + "\nWarning: the update public key is taken from " +
                          override_source(test::kUpdatePubkeyVariable) + " (key id " +
                          key_id_text(overridden->key.key_id) + ")\n");

  // The overridden key still guards the install: a package signed with the built-in settings' key is refused.
  publish("0.2.0");
  // The check succeeds through the overridden endpoint. The install is refused because the package
  // is signed with keys_, while the overridden key comes from other_keys_.
  auto update = check(*overridden).value().value();
  EXPECT_TRUE(download_and_install(*overridden, update, program_)
                  .error()
                  .starts_with("The package was signed with another key"));
  EXPECT_EQ(test::read_bytes(program_), "#!/bin/sh\necho old\n");
}

// A test build takes the feed and the key from the environment; any other
// build keeps the built-in ones whatever the environment says.
TEST_F(UpdaterTest, OnlyATestBuildTakesTheFeedAndKeyFromTheEnvironment) {
  // The environment is set only around make_updater, so later code sees it restored.
  auto context = config::build_app_context({});
  auto built_in_key = parse_public_key_base64(context.config.updater.pubkey);
  ASSERT_TRUE(built_in_key) << built_in_key.error();
  std::optional<Result<Updater>> made;
  std::string warnings;
  {
    test::ScopedEnv endpoint(test::kUpdateEndpointVariable, feed_.url("/latest.json"));
    test::ScopedEnv pubkey(test::kUpdatePubkeyVariable, other_keys_.public_base64);
    testing::internal::CaptureStderr();
    made.emplace(make_updater(context));
    warnings = testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(*made) << made->error();
  const Updater& updater = **made;
  // The expected result depends on whether this build honours the environment.
  if (test::kUpdaterSwitchesBuilt) {
    EXPECT_EQ(updater.endpoints, std::vector<std::string>{feed_.url("/latest.json")});
    EXPECT_EQ(updater.key.key, parse_public_key_base64(other_keys_.public_base64)->key);
    EXPECT_TRUE(warnings.starts_with("Warning: the update endpoint is taken from KESTRELWAY_AI_UPDATE_ENDPOINT: "))
        << warnings;
  } else {
    EXPECT_EQ(updater.endpoints, context.config.updater.endpoints);
    EXPECT_EQ(updater.key.key, built_in_key->key);
    EXPECT_EQ(updater.key.key_id, built_in_key->key_id);
    EXPECT_EQ(warnings, "");
    // A package signed with the environment's key is refused.
    publish("0.2.0", test::minisign_sign(other_keys_, package_, SignAs::Prehashed), test::read_bytes(package_));
    // The copy keeps the built-in key and points only the endpoint at the loopback feed, so the
    // refusal shows that the environment's key was not taken.
    Updater pointed = updater;
    pointed.endpoints = {feed_.url("/latest.json")};
    auto update = check(pointed).value().value();
    EXPECT_TRUE(
        download_and_install(pointed, update, program_).error().starts_with("The package was signed with another key"));
    EXPECT_EQ(test::read_bytes(program_), "#!/bin/sh\necho old\n");
  }
}

TEST(RunningProgram, IsThisTestExecutable) {
  // The path must resolve to this test binary, a regular file named unit_updater.
  auto path = running_program_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "unit_updater");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

}  // namespace
}  // namespace kw::updater
