// Where a copy of a database's data may be written: the one check every writer of a
// caller's path makes (the file backup, the RAM snapshot, the logical backup), first before
// it does any work and again on the target as it is right before its new file goes in,
// which it then puts in place itself (util::TargetCheck). A rename over a file another
// database needs would leave that database writing to a file no name leads to, or opening
// without what it needs.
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
// The new file replaces only the file the last check saw: a name still free is filled
// without replacing anything, and a name that was given another file meanwhile is checked
// again, for at most three looks in all.
//
// A file backup puts a database file at the name, so it treats the name as a create does:
//   - Over a page file it holds a look at that file (which keeps opens waiting) and removes
//     the log and copy left at the target's names, durably, so no open of the new file
//     meets them; a crash between the two steps leaves the old file alone, which opens
//     without them. The look is let go while the removal is made durable (a folder sync),
//     so an open waits for a few system calls only, never for the disk; a target whose
//     companions are back at each of the three looks is being opened again and again, and
//     is refused.
//   - Where no page file is, it holds the name's create temporary name (io/unfinished_create.h)
//     from its check until its file is in place: no create runs there meanwhile, and one
//     that runs refuses the backup. Under the hold it removes the companions left there,
//     durably, before its file takes the name.
// The page file's own creates and opens never lose a file to a backup: nobody else removes
// a running create's log, copy or temporary name.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "util/atomic_file.h"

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

  // The check again, then `temporary` moved to the target as the header says.
  std::expected<void, std::string> put_in_place(const std::string& temporary) override;

 private:
  std::string target_;
  std::string source_;
  CopyKind kind_;
};

}  // namespace norvane::storage
