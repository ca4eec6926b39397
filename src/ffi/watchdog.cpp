/*
 * Builds a JSON report on a database file from stat and its first four bytes, without opening a
 * database. watchdog_report stats the path, then first_failure runs its checks in a fixed order
 * (access, empty, page multiple, open or read, magic) and returns the text of the first that
 * fails, and render writes the object. A path that cannot be stat'ed is reported as "missing", any
 * failed check as "corrupted" with a page count of zero, and otherwise "valid".
 */
#include "ffi/watchdog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "io/page_size.h"
#include "storage/database/file_set.h"
#include "util/json_writer.h"
#include "util/unicode.h"

namespace norvane::ffi {
namespace {

// The strerror message followed by the number, as in "... (os error 2)" for errno 2.
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The path as text: invalid UTF-8 becomes U+FFFD.
std::string lossy_utf8(const char* raw) {
  std::string_view bytes(raw);
  std::string out;
  for (size_t pos = 0; pos < bytes.size();) util::append_utf8(out, util::next_code_point(bytes, pos));
  return out;
}

// A modification time at or before the epoch is reported as 0.
int64_t modified_seconds(const struct stat& st) { return st.st_mtime > 0 ? static_cast<int64_t>(st.st_mtime) : 0; }

std::string render(const std::string& path, uint64_t size, int64_t modified, const char* status,
                   const std::optional<std::string>& details, uint64_t pages, bool magic_valid) {
  std::string out = "{\"corruption_details\":";
  if (details) {
    util::append_json_string(out, *details);
  } else {
    out += "null";
  }
  out += ",\"file_path\":";
  util::append_json_string(out, path);
  out += ",\"file_size_bytes\":" + std::to_string(size);
  out += ",\"integrity_status\":\"";
  out += status;
  out += "\",\"last_modified\":" + std::to_string(modified);
  out += ",\"magic_valid\":";
  out += magic_valid ? "true" : "false";
  out += ",\"page_count\":" + std::to_string(pages) + "}";
  return out;
}

// `modified` is set only after the size checks pass, so an early return leaves the caller's value
// as it was.
std::optional<std::string> first_failure(const std::string& path, int64_t& modified) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "Cannot access file: " + os_error_text(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return std::string("File is empty");
  // A file of one and a half pages, for example, is rejected here with both sizes in the message.
  if (size % io::kPageSize != 0) {
    return "File size " + std::to_string(size) + " is not a multiple of page size " + std::to_string(io::kPageSize);
  }
  modified = modified_seconds(st);
  auto start = storage::read_file_start(path, 4);
  if (!start) {
    const bool opening = start.error().step == storage::FileStartFailure::Step::Open;
    return (opening ? "Cannot open file: " : "Cannot read file: ") + os_error_text(start.error().os_errno);
  }
  const auto value = storage::file_magic(*start);
  if (!value) return std::string("File too small to contain magic number");
  if (!storage::is_database_magic(*value)) {
    const uint8_t* magic = start->data();
    // The fixed text plus eight hex digits fits well within 96 bytes.
    char text[96];
    std::snprintf(text, sizeof text, "Invalid magic number: %02X%02X%02X%02X (expected NRVA/NRVD)", magic[0], magic[1],
                  magic[2], magic[3]);
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::string watchdog_report(const char* raw_path) {
  // This fixed report lists its keys in a different order from render's.
  if (raw_path == nullptr) {
    return R"({"file_path":"","file_size_bytes":0,"last_modified":0,"integrity_status":"missing",)"
           R"("corruption_details":"null path argument","page_count":0,"magic_valid":false})";
  }
  const std::string path = lossy_utf8(raw_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return render(path, 0, 0, "missing", std::nullopt, 0, false);
  int64_t modified = 0;
  // Size and time are taken from a fresh stat for the failure report; if that stat fails, both are
  // 0.
  if (auto failure = first_failure(path, modified)) {
    struct stat again {};
    const bool ok = ::stat(path.c_str(), &again) == 0;
    return render(path, ok ? static_cast<uint64_t>(again.st_size) : 0, ok ? modified_seconds(again) : 0, "corrupted",
                  failure, 0, false);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Only here is page_count nonzero, since size is now a known multiple of the page size.
  return render(path, size, modified, "valid", std::nullopt, size / io::kPageSize, true);
}

}  // namespace norvane::ffi
