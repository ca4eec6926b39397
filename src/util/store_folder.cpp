/*
 * Each change of a name in the folder (a replace, a move aside, a removal, or one reported by
 * someone else) marks the names owed under `mutex_`. `sync_names` takes the flags and clears them,
 * syncs the folder and, while its own name is owed, the folder holding it, and puts back what
 * fails. Until one sync has succeeded, any change or write also owes the parent.
 */
#include "util/store_folder.h"

#include <system_error>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/file_events.h"

namespace norvane::util {

// `prefix_` is built from `dir_`, so `dir_` must stay declared first; the empty last part gives it
// a trailing separator.
StoreFolder::StoreFolder(std::filesystem::path dir) : dir_(std::move(dir)), prefix_((dir_ / "").string()) {
  (void)make_folders(dir_.string());
}

std::string StoreFolder::file(std::string_view name) const {
  std::string out = prefix_;
  out += name;
  return out;
}

std::expected<void, std::string> StoreFolder::replace(const std::string& path, std::string_view bytes) {
  return replace(path, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, std::string> StoreFolder::replace(const std::string& path,
                                                      std::span<const std::string_view> pieces) {
  // Only a replacement that succeeds made a new name to owe; a failed one leaves nothing owed.
  auto written = write_file_atomic(path, pieces, {.mode = 0600, .forced = true});
  if (written) names_changed();
  return written;
}

std::expected<std::string, std::string> StoreFolder::move_aside(const std::string& path) {
  auto moved = rename_aside_corrupt(path);
  if (moved) names_changed();
  return moved;
}

std::expected<bool, std::string> StoreFolder::remove(const std::string& path) {
  if (auto ec = remove_name(path)) {
    // A name that was already missing is no error, and since nothing changed it owes nothing.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected("cannot remove " + path + ": " + ec.message());
  }
  names_changed();
  return true;
}

void StoreFolder::remove_leftover_temporaries(std::string_view prefix) {
  std::vector<std::string> leftovers;
  std::error_code ec;
  // Paths are collected first and removed only after the listing ends; an error reading the folder
  // just ends the listing early.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_temporary_sibling_name(name, prefix) && it->is_regular_file(ec)) leftovers.push_back(it->path().string());
  }
  for (const auto& path : leftovers) (void)remove(path);
}

void StoreFolder::owe_names_locked() {
  names_owed_ = true;
  if (!synced_once_) parent_owed_ = true;
}

void StoreFolder::names_changed() {
  std::scoped_lock lock(mutex_);
  owe_names_locked();
}

void StoreFolder::file_written() {
  std::scoped_lock lock(mutex_);
  // Once a sync has succeeded, a write owes nothing here; before that, it owes the folder and its
  // parent.
  if (!synced_once_) owe_names_locked();
}

std::expected<void, std::string> StoreFolder::sync_names() {
  bool names = false;
  bool parent = false;
  {
    std::scoped_lock lock(mutex_);
    names = std::exchange(names_owed_, false);
    parent = std::exchange(parent_owed_, false);
  }
  // Names changed while the syncs run stay owed: they set the flag again.
  auto owe_again = [&](bool names_again, bool parent_again) {
    std::scoped_lock lock(mutex_);
    names_owed_ = names_owed_ || names_again;
    parent_owed_ = parent_owed_ || parent_again;
  };
  if (names) {
    if (auto ec = sync_folder(dir_.string())) {
      // A failed folder sync skips the parent's sync and puts back both flags as they were taken.
      owe_again(true, parent);
      return std::unexpected("cannot sync the folder " + dir_.string() + ": " + ec.message());
    }
  }
  if (parent) {
    if (auto ec = sync_folder_of(dir_.string())) {
      owe_again(false, true);
      return std::unexpected("cannot sync the folder holding " + dir_.string() + ": " + ec.message());
    }
  }
  // Reached only when every sync that ran succeeded; a call with nothing owed leaves
  // `synced_once_` as it was.
  if (names || parent) {
    std::scoped_lock lock(mutex_);
    synced_once_ = true;
  }
  return {};
}

}  // namespace norvane::util
