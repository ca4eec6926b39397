// StoreFolder: the folder a model store keeps its files in ("_graph", "_vector", ... beside
// the database file), and what in it the operating system holds but the disk may not yet.
// A file is replaced whole through a temporary sibling that is forced to disk before it is
// renamed over the old one, so after a power cut the name leads to the old file or to the
// whole new one. Names made, moved or removed in the folder are owed until `sync_names`
// syncs it. Once the store writes anything, the sync after it also syncs the folder and the
// folder holding it (the folder's own name), whoever made them: what the store writes may
// build on files and folders an earlier process made and never synced. A store that
// writes nothing owes nothing. A store's appended logs are forced by its LineAppender,
// which reports the logs it writes to and the names it makes and removes here.
// Thread-safe; the bookkeeping sits behind a mutex of its own.
#pragma once
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace norvane::util {

class StoreFolder {
 public:
  // Makes the folder with every missing parent. A failure is ignored: every later write
  // then fails with its own error.
  explicit StoreFolder(std::filesystem::path dir);
  StoreFolder(const StoreFolder&) = delete;
  StoreFolder& operator=(const StoreFolder&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // The path of the file `name` in the folder.
  std::string file(std::string_view name) const;

  // Replaces the file at `path` (in this folder) with the bytes, or the pieces one after
  // the other, owner-only (0600). On failure the old file is untouched.
  std::expected<void, std::string> replace(const std::string& path, std::string_view bytes);
  std::expected<void, std::string> replace(const std::string& path, std::span<const std::string_view> pieces);
  // Moves a file that failed to load aside (see rename_aside_corrupt); its new name.
  std::expected<std::string, std::string> move_aside(const std::string& path);
  // Removes the file; true when there was one, false when there was none.
  std::expected<bool, std::string> remove(const std::string& path);
  // Removes what a crash in the middle of a replacement leaves: temporary siblings of the
  // files whose names begin with `prefix`.
  void remove_leftover_temporaries(std::string_view prefix);

  // A name in the folder was made, moved or removed by someone else (the store's
  // LineAppender).
  void names_changed();
  // A file in the folder is being written to by someone else (the store's LineAppender).
  void file_written();
  // Makes every owed name durable: syncs the folder, and the folder holding it while the
  // folder's own name is owed. What fails stays owed for the next call.
  std::expected<void, std::string> sync_names();

 private:
  void owe_names_locked();  // mutex_ held

  std::filesystem::path dir_;
  std::string prefix_;  // dir_ and a separator, ready for a file name
  std::mutex mutex_;
  bool names_owed_ = false;   // guarded by mutex_
  bool parent_owed_ = false;  // guarded by mutex_
  bool synced_once_ = false;  // a sync made the folder's names durable; guarded by mutex_
};

}  // namespace norvane::util
