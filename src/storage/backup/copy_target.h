// Where a copy of a database's data may be written: the one check every writer of a
// caller's path makes (the file backup, the RAM snapshot, the logical backup), first before
// it does any work and again on the target as it is right before its rename puts the new
// file in place (util::TargetCheck). A rename over a file another database needs would
// leave that database writing to a file no name leads to, or opening without what it needs.
//
// Refused, with a text naming the target's role:
//   - the writer's own database file, log or double-write file (same device and inode,
//     whatever the path says);
//   - a target that exists and is no regular file (util/regular_target.h);
//   - the log or double-write file of a database (a database file's name plus that
//     companion's suffix, beside that file), open or not, and any create's temporary name;
//   - a database file, for a copy that is not one (a snapshot, a logical backup); for a
//     file backup, a database file a handle holds (any process) or whose open still needs
//     its companions (a log holding records, or a copy the open writes back: an unclean
//     database). An earlier backup is replaced.
// A file backup replaces a page file with its companions: right before its rename, holding
// a look at the old page file that keeps opens waiting, it removes the log and copy left at
// the target's names (durably, as a create does), so no open of the new file meets them; a
// crash between the two steps leaves the old file alone, which opens without them. The
// look is let go while the removal is made durable (a folder sync), so an open waits for a
// few system calls only, never for the disk; a target whose companions are back at each of
// a few looks is being opened again and again, and is refused as an open one.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "util/atomic_file.h"
#include "util/unique_fd.h"

namespace norvane::storage {

// What the writer puts at the target.
enum class CopyKind : uint8_t {
  PageFile,  // a file backup: itself a database file
  Other,     // a snapshot or logical backup: never a database file
};

class CopyTarget final : public util::TargetCheck {
 public:
  // `source_database`: the page file of the database the writer copies.
  CopyTarget(std::string target, std::string source_database, CopyKind kind);

  // Why the target may not be replaced now ("the destination is ..."), or nothing. Holds
  // nothing and changes no file.
  std::expected<void, std::string> check() const;

  // The check again; for a file backup it then holds its look at the page file there and
  // removes that file's companions.
  std::expected<void, std::string> before_rename() override;
  // Lets the look go.
  void after_rename() override;

 private:
  // The check; `look` receives the look taken at a page file a file backup may replace.
  std::expected<void, std::string> examine(util::UniqueFd* look) const;

  std::string target_;
  std::string source_;
  CopyKind kind_;
  util::UniqueFd look_;
};

}  // namespace norvane::storage
