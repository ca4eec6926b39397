// The known-hosts file: first-use pinning, matching by exact key and exact fingerprint,
// the rewrite that keeps earlier lines, the notice and the warning box, and refusing
// (never rewriting) a file that exists but cannot be read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "server/known_hosts.h"
#include "temp_dir.h"
#include "util/atomic_file.h"

namespace norvane::server {
namespace {

using testing::TempDir;

// Fingerprint of the empty byte span; the first test pins its exact text, so every other test can
// rely on a known value.
const std::string kFingerprint = certificate_fingerprint(std::span<const uint8_t>());
// Fingerprint of the single byte "x", which differs from kFingerprint and so plays the
// already-pinned certificate whenever a line must disagree with the presented one.
const std::string kOther = certificate_fingerprint(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));

// ASSERT_TRUE can only be used in a function returning void, which is why the write sits in its
// own helper.
void write_text(const std::string& path, const std::string& text) { ASSERT_TRUE(util::write_file_atomic(path, text)); }
// An unreadable or missing file turns into the marker text, so a comparison fails with a readable
// diff instead of throwing from value().
std::string read_text(const std::string& path) { return util::read_whole_file(path).value_or("<unreadable>"); }

TEST(CertificateFingerprint, IsLowercaseHexPairsJoinedByColons) {
  // SHA-256 of the empty input.
  EXPECT_EQ(kFingerprint,
            "e3:b0:c4:42:98:fc:1c:14:9a:fb:f4:c8:99:6f:b9:24:27:ae:41:e4:64:9b:93:4c:a4:95:99:1b:78:52:b8:55");
  // 32 bytes give 64 hex digits, plus 31 colons between the pairs, for 95 characters.
  EXPECT_EQ(kFingerprint.size(), 95u);
  // The key is host and port joined by a colon, the same text that starts each line of the file.
  EXPECT_EQ(pin_key("127.0.0.1", 6969), "127.0.0.1:6969");
}

TEST(KnownHosts, FirstContactCreatesFolderAndFileAndPrintsNotice) {
  TempDir dir;
  // Neither "cfg" nor "norvane" exists yet, so the check must create the parent folders before
  // writing.
  const std::string path = dir.file("cfg/norvane/known_hosts");
  std::ostringstream notices;
  ASSERT_TRUE(check_pinned_fingerprint(path, "127.0.0.1", 7000, kFingerprint, notices));
  // One line per server: the key, a single space, the full fingerprint, then a newline.
  EXPECT_EQ(read_text(path), "127.0.0.1:7000 " + kFingerprint + "\n");
  // The notice shows only 47 characters of the fingerprint: the first 16 pairs, which is 32 digits
  // plus 15 colons.
  EXPECT_EQ(notices.str(), "  \x1b[33m🔑 TOFU: Pinned server certificate for 127.0.0.1:7000\x1b[0m\n"
                           "     SHA-256: " + kFingerprint.substr(0, 47) + "\n");

  // A second contact with the same fingerprint must print nothing and leave the file byte for byte
  // as it was.
  std::ostringstream again;
  ASSERT_TRUE(check_pinned_fingerprint(path, "127.0.0.1", 7000, kFingerprint, again));
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(read_text(path), "127.0.0.1:7000 " + kFingerprint + "\n");
}

TEST(KnownHosts, MatchingAndRewriting) {
  const std::string key = "127.0.0.1:7000";
  struct Case {
    const char* name;
    std::string before;
    std::string presented;
    bool accepted;
    std::string after;
  };
  const Case cases[] = {
      {"other port is another server", "127.0.0.1:7001 " + kOther + "\n", kFingerprint, true,
       "127.0.0.1:7001 " + kOther + "\n" + key + " " + kFingerprint + "\n"},
      {"CRLF line still matches and is left alone", key + " " + kFingerprint + "\r\n", kFingerprint, true,
       key + " " + kFingerprint + "\r\n"},
      {"pinning rewrites CRLF and adds the missing final newline", "a:1 x\r\n\r\nb:2 y", kFingerprint, true,
       "a:1 x\n\nb:2 y\n" + key + " " + kFingerprint + "\n"},
      {"trailing space is a different fingerprint", key + " " + kFingerprint + " \n", kFingerprint, false,
       key + " " + kFingerprint + " \n"},
      {"only the first line with the key counts", key + " " + kOther + "\n" + key + " " + kFingerprint + "\n",
       kFingerprint, false, key + " " + kOther + "\n" + key + " " + kFingerprint + "\n"},
      {"keys compare with case", "127.0.0.1:7000X " + kOther + "\n", kFingerprint, true,
       "127.0.0.1:7000X " + kOther + "\n" + key + " " + kFingerprint + "\n"},
      {"line without a space is skipped", key + "\n", kFingerprint, true, key + "\n" + key + " " + kFingerprint + "\n"},
      {"changed certificate", key + " " + kOther + "\n", kFingerprint, false, key + " " + kOther + "\n"},
  };
  // Each case gets a fresh folder, so no file state carries over from the previous case.
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("known_hosts");
    write_text(path, c.before);
    std::ostringstream notices;
    auto result = check_pinned_fingerprint(path, "127.0.0.1", 7000, c.presented, notices);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      // Every refusal carries the shared mismatch error and prints the warning box into the notice
      // stream.
      EXPECT_EQ(result.error(), kFingerprintMismatch) << c.name;
      EXPECT_NE(notices.str().find("WARNING: SERVER CERTIFICATE HAS CHANGED!"), std::string::npos) << c.name;
    }
    EXPECT_EQ(read_text(path), c.after) << c.name;
  }
}

TEST(KnownHosts, WarningBoxShowsBothFingerprintsCut) {
  TempDir dir;
  const std::string path = dir.file("known_hosts");
  // The pinned fingerprint is far shorter than 47 characters, yet it is still followed by "...".
  write_text(path, "10.0.0.5:443 ab:cd\n");
  std::ostringstream notices;
  ASSERT_FALSE(check_pinned_fingerprint(path, "10.0.0.5", 443, kFingerprint, notices));
  const std::string red = "\x1b[31m";
  const std::string reset = "\x1b[0m";
  std::string bar;
  // Each "═" is several bytes in UTF-8, so the bar is built by appending 62 strings rather than by
  // a repeated-char constructor.
  for (int i = 0; i < 62; ++i) bar += "═";
  // The fixed text lines are padded to the box width, but the two fingerprint lines are not, so
  // their closing "║" sits just two spaces after the "...".
  const std::string expected =
      "\n" + red + "╔" + bar + "╗" + reset + "\n" +
      red + "║  🚨 WARNING: SERVER CERTIFICATE HAS CHANGED!                 ║" + reset + "\n" +
      red + "╠" + bar + "╣" + reset + "\n" +
      red + "║  Expected: ab:cd...  ║" + reset + "\n" +
      red + "║  Got:      " + kFingerprint.substr(0, 47) + "...  ║" + reset + "\n" +
      red + "║" + std::string(62, ' ') + "║" + reset + "\n" +
      red + "║  This could be a MITM attack or the server regenerated      ║" + reset + "\n" +
      red + "║  its certificate. If you trust the new cert, delete:        ║" + reset + "\n" +
      red + "║    ~/.config/norvane/known_hosts                            ║" + reset + "\n" +
      red + "╚" + bar + "╝" + reset + "\n\n";
  EXPECT_EQ(notices.str(), expected);
}

TEST(KnownHosts, UnreadableFileRefusesAndIsNeverRewritten) {
  TempDir dir;
  const std::string path = dir.file("known_hosts");
  // A directory at the file's path exists, but it cannot be opened and read as a file.
  std::filesystem::create_directories(path);  // exists, but cannot be read as a file
  std::ostringstream notices;
  auto result = check_pinned_fingerprint(path, "127.0.0.1", 7000, kFingerprint, notices);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Cannot read known hosts file")) << result.error();
  // The directory is still there, so the refusal did not replace it with a freshly pinned file.
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // Nothing is printed, not even the warning box, when the file cannot be read.
  EXPECT_EQ(notices.str(), "");
}

TEST(KnownHosts, DefaultPathFollowsAbsoluteXdgConfigHomeOnly) {
  // The getenv pointers may become invalid after a later setenv, so their values are copied into
  // strings before the variables change.
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  // An absolute XDG_CONFIG_HOME is used as the config root directly.
  EXPECT_EQ(default_known_hosts_path(), "/xdg/norvane/known_hosts");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  // A relative value is ignored, and the path falls back to HOME plus ".config".
  EXPECT_EQ(default_known_hosts_path(), "/home/tester/.config/norvane/known_hosts");
  // Restore or remove each variable as it was found, so later tests see the original environment.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace norvane::server
