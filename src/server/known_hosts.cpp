/*
 * Checks a server certificate's fingerprint against a known-hosts file of "host:port fingerprint"
 * lines. check_pinned_fingerprint reads the file through read_known_hosts, which tells a missing
 * file apart from an unreadable one, then looks for the first line keyed by pin_key. It then
 * accepts, prints the warning box and fails, or appends a new line and prints a notice.
 * Fingerprints are colon-separated lowercase hex of a SHA-256 digest from certificate_fingerprint
 * and are compared as exact text.
 */
#include "server/known_hosts.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "util/atomic_file.h"
#include "util/platform.h"

namespace norvane::server {

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";
// Only the first 16 bytes of a 95-character fingerprint are shown in the notice and the warning
// box.
constexpr size_t kShownFingerprint = 47;  // 16 pairs and the 15 colons between them

// Lines split at "\n" with a "\r" before it removed; a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string_view> pinned_fingerprint(std::string_view content, std::string_view key) {
  for (std::string_view line : split_lines(content)) {
    // The key is the text before the first space, the fingerprint everything after it; lines with
    // no space, such as empty lines, are skipped.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // The first matching line wins, so a later line with the same key is never read.
    if (line.substr(0, space) == key) return line.substr(space + 1);
  }
  return std::nullopt;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

void write_red_line(std::ostream& out, std::string_view text) { out << kRed << text << kReset << '\n'; }

void write_warning_box(std::ostream& out, std::string_view expected, std::string_view got) {
  out << '\n';
  write_red_line(out, "╔" + repeat("═", 62) + "╗");
  write_red_line(out, "║  🚨 WARNING: SERVER CERTIFICATE HAS CHANGED!                 ║");
  write_red_line(out, "╠" + repeat("═", 62) + "╣");
  write_red_line(out, "║  Expected: " + std::string(expected.substr(0, kShownFingerprint)) + "...  ║");
  write_red_line(out, "║  Got:      " + std::string(got.substr(0, kShownFingerprint)) + "...  ║");
  write_red_line(out, "║" + std::string(62, ' ') + "║");
  write_red_line(out, "║  This could be a MITM attack or the server regenerated      ║");
  write_red_line(out, "║  its certificate. If you trust the new cert, delete:        ║");
  write_red_line(out, "║    ~/.config/norvane/known_hosts                            ║");
  write_red_line(out, "╚" + repeat("═", 62) + "╝");
  out << '\n';
  out.flush();
}

// The file's content; nullopt when it does not exist; an error when it exists but cannot be read.
std::expected<std::optional<std::string>, std::string> read_known_hosts(const std::string& path) {
  auto content = util::read_whole_file(path);
  if (content) return std::optional<std::string>(std::move(*content));
  // Only a missing file counts as no pins; any other read failure is returned as an error, so the
  // caller refuses the certificate.
  if (content.error().kind == util::FileErrorKind::Missing) return std::optional<std::string>{};
  return std::unexpected("Cannot read known hosts file: " + content.error().message);
}

}  // namespace

std::string certificate_fingerprint(std::span<const uint8_t> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each of the 32 digest bytes becomes two hex digits, high nibble first, with a colon between
  // bytes: 32 * 3 - 1 = 95 characters, e.g. byte 0xa5 gives "a5".
  out.reserve(SHA256_DIGEST_LENGTH * 3 - 1);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string pin_key(std::string_view host, uint16_t port) { return std::string(host) + ":" + std::to_string(port); }

std::string default_known_hosts_path() {
  const std::string config = util::user_config_directory();
  // An empty config directory falls back to the working directory, giving ./norvane/known_hosts.
  return fmt::format("{}/norvane/known_hosts", config.empty() ? std::string_view(".") : std::string_view(config));
}

std::expected<void, std::string> check_pinned_fingerprint(const std::string& known_hosts_path, std::string_view host,
                                                          uint16_t port, std::string_view fingerprint,
                                                          std::ostream& notices) {
  const std::string key = pin_key(host, port);
  auto existing = read_known_hosts(known_hosts_path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (auto pinned = pinned_fingerprint(**existing, key)) {
      // Exact text comparison, so an entry written in upper-case hex does not match the lower-case
      // form certificate_fingerprint produces.
      if (*pinned == fingerprint) return {};
      write_warning_box(notices, *pinned, fingerprint);
      // A mismatch never rewrites the file; the old pin stays until the file is removed.
      return std::unexpected(std::string(kFingerprintMismatch));
    }
  }

  // First contact: record it. The file is read again just before the rewrite so a line
  // pinned meanwhile is kept; one that has become unreadable is left alone.
  std::error_code ec;
  // Failing to create the directory is ignored here; the write below then fails, and that failure
  // is ignored too.
  std::filesystem::create_directories(std::filesystem::path(known_hosts_path).parent_path(), ec);
  auto current = read_known_hosts(known_hosts_path);
  if (!current) return std::unexpected(current.error());
  std::string rewritten;
  if (*current) {
    // Existing lines are rewritten with plain "\n" endings, so "\r\n" lines lose their "\r" and a
    // last line without an end gains one before the new entry.
    for (std::string_view line : split_lines(**current)) {
      rewritten.append(line);
      rewritten.push_back('\n');
    }
  }
  rewritten += key + " " + std::string(fingerprint) + "\n";
  // A file that cannot be written only means the next contact pins again.
  (void)util::write_file_atomic(known_hosts_path, rewritten);

  // The notice is written even when the write failed, in which case the next contact pins and
  // notifies again.
  notices << "  " << kYellow << "🔑 TOFU: Pinned server certificate for " << host << ":" << port << kReset << '\n'
          << "     SHA-256: " << fingerprint.substr(0, kShownFingerprint) << '\n';
  notices.flush();
  return {};
}

}  // namespace norvane::server
