/*
 * Records every change made to files under one folder, through the io file-event hook it installs,
 * and rebuilds from that record the folder as a crash at any event could leave it. The constructor
 * gives each existing file an inode number and keeps its contents. Later events name files
 * relative to the folder and carry the inode that the name led to at the time, so renames and
 * links keep following one file's bytes. build_image replays events up to the crash point: it
 * keeps writes covered by a later sync of their inode, lets the plan decide the rest, and may send
 * each folder's names back to its last folder sync.
 */
#include "support/disk_record.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace norvane::testing {
namespace {

constexpr uint64_t kSector = 512;

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writing past the end pads with zero bytes first. For example, 3 bytes put at offset 10 of a
// 4-byte string make it 13 bytes long, with bytes 4..9 zero.
void put(std::string& file, uint64_t offset, std::string_view bytes) {
  if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), '\0');
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The folder that holds the name `name` ("" for a name in the recorded folder itself).
std::string parent_of(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}
std::string base_of(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

constexpr uint64_t kFolder = 0;  // what a folder's name leads to in a table of names

}  // namespace

DiskRecord::DiskRecord(std::filesystem::path folder, bool record_calls)
    : folder_(std::filesystem::path(folder).lexically_normal()), record_calls_(record_calls) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    const std::string name = entry.path().lexically_relative(folder_).generic_string();
    // Folders map to kFolder and have no contents of their own.
    if (entry.is_directory()) {
      initial_names_[name] = kFolder;
      continue;
    }
    // Entries that are neither folders nor regular files are left out of the snapshot.
    if (!entry.is_regular_file()) continue;
    const uint64_t inode = next_inode_++;
    initial_names_[name] = inode;
    initial_[inode] = read_whole(entry.path());
  }
  names_ = initial_names_;
  // From here on the io layer reports its file calls to this record.
  io::set_file_events(this);
}

DiskRecord::~DiskRecord() { stop(); }

void DiskRecord::stop() {
  // Clears the hook only while it still points here, so a recorder installed later keeps its own.
  if (listening_ && io::file_events() == this) io::set_file_events(nullptr);
  listening_ = false;
}

void DiskRecord::mark(uint64_t number) { events_.push_back({Kind::Mark, {}, number, {}, {}, 0}); }

std::optional<std::string> DiskRecord::name_in_folder(const std::string& path) const {
  // The comparison is purely lexical. The result is empty when the two paths cannot be related,
  // such as a relative path against an absolute folder, and such a path is not recorded.
  const auto relative = std::filesystem::path(path).lexically_normal().lexically_relative(folder_);
  if (relative.empty()) return std::nullopt;
  const std::string name = relative.generic_string();
  // "." is the recorded folder itself, given the empty name that folders are keyed by.
  if (name == ".") return std::string();
  if (name == ".." || name.starts_with("../")) return std::nullopt;
  return name;
}

uint64_t DiskRecord::inode_of(const std::string& name) {
  auto it = names_.find(name);
  // A name seen for the first time, for example in a write, gets a fresh inode number.
  if (it == names_.end()) it = names_.emplace(name, next_inode_++).first;
  return it->second;
}

int DiskRecord::entering(io::FileCall call, const std::string& path) {
  // Enter events are kept only when the record was built to record calls. The return value is
  // always 0.
  if (!record_calls_) return 0;
  if (auto name = name_in_folder(path)) {
    // The kind of call is kept in the offset field, and the event has no inode.
    events_.push_back({Kind::Enter, *name, static_cast<uint64_t>(call), {}, {}, 0});
  }
  return 0;
}

void DiskRecord::wrote(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto name = name_in_folder(path)) {
    // Copied into the event, which is kept after the call returns.
    std::string written(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    events_.push_back({Kind::Write, *name, offset, std::move(written), {}, inode_of(*name)});
  }
}
void DiskRecord::resized(const std::string& path, uint64_t length) {
  if (auto name = name_in_folder(path)) events_.push_back({Kind::Resize, *name, length, {}, {}, inode_of(*name)});
}
void DiskRecord::synced(const std::string& path) {
  if (auto name = name_in_folder(path)) events_.push_back({Kind::Sync, *name, 0, {}, {}, inode_of(*name)});
}
void DiskRecord::created(const std::string& path) {
  if (auto name = name_in_folder(path)) {
    // Each create gets a new inode even when the name already existed. A file re-created under an
    // old name therefore starts empty and no longer shares bytes with the old file's other names.
    const uint64_t inode = next_inode_++;
    names_[*name] = inode;
    events_.push_back({Kind::Create, *name, 0, {}, {}, inode});
  }
}
void DiskRecord::renamed(const std::string& from, const std::string& to) {
  auto name = name_in_folder(from);
  auto target = name_in_folder(to);
  // A rename into or out of the folder is not recorded at all.
  if (!name || !target) return;
  const uint64_t inode = inode_of(*name);
  names_.erase(*name);
  names_[*target] = inode;
  events_.push_back({Kind::Rename, *name, 0, {}, *target, inode});
}
void DiskRecord::linked(const std::string& from, const std::string& to) {
  auto name = name_in_folder(from);
  auto target = name_in_folder(to);
  if (!name || !target) return;
  const uint64_t inode = inode_of(*name);
  // Both names now lead to one inode, so later writes through either name land in the same bytes.
  names_[*target] = inode;
  events_.push_back({Kind::Link, *name, 0, {}, *target, inode});
}
void DiskRecord::removed(const std::string& path) {
  if (auto name = name_in_folder(path)) {
    const uint64_t inode = inode_of(*name);
    // The inode's contents stay in the record; only the name is removed.
    names_.erase(*name);
    events_.push_back({Kind::Remove, *name, 0, {}, {}, inode});
  }
}
void DiskRecord::made_folder(const std::string& path) {
  // The recorded folder itself is never recorded as made.
  if (auto name = name_in_folder(path); name && !name->empty()) {
    names_[*name] = kFolder;
    events_.push_back({Kind::MakeFolder, *name, 0, {}, {}, kFolder});
  }
}
void DiskRecord::folder_synced(const std::string& folder) {
  if (auto name = name_in_folder(folder)) events_.push_back({Kind::FolderSync, *name, 0, {}, {}, 0});
}

std::map<uint64_t, uint64_t> DiskRecord::durable_until(uint64_t at) const {
  std::map<uint64_t, uint64_t> until;
  for (uint64_t i = 0; i < at && i < events_.size(); ++i) {
    // Keeps, per inode, the index one past its last Sync before at; that inode's writes before
    // this index are durable. For example, Write at 0, Sync at 1 and Write at 2 with at = 3 give
    // 2, so only the write at 2 stays pending.
    if (events_[i].kind == Kind::Sync) until[events_[i].inode] = i + 1;
  }
  return until;
}

uint64_t DiskRecord::pending_at(uint64_t at) const {
  const auto until = durable_until(at);
  uint64_t pending = 0;
  for (uint64_t i = 0; i < at && i < events_.size(); ++i) {
    const Event& e = events_[i];
    // Only writes and resizes can be lost. This walk matches the order in which build_image
    // numbers its fate calls, so the count is the size of the plan's index range.
    if (e.kind != Kind::Write && e.kind != Kind::Resize) continue;
    auto it = until.find(e.inode);
    if (it == until.end() || i >= it->second) ++pending;
  }
  return pending;
}

namespace {

// The folders whose names a name change touches: the one it leaves and the one it enters.
std::vector<std::string> folders_touched(const DiskRecord::Event& e) {
  // A create, a remove, or a change within one folder touches only that folder.
  std::vector<std::string> out{parent_of(e.file)};
  if ((e.kind == DiskRecord::Kind::Rename || e.kind == DiskRecord::Kind::Link) && parent_of(e.to) != out.front()) {
    // A link leaves its source's folder unchanged, so only the target's folder counts.
    if (e.kind == DiskRecord::Kind::Link) out.clear();
    out.push_back(parent_of(e.to));
  }
  return out;
}

// Applies a name change to the names of `folder` (base name -> file, or kFolder).
void apply_in(const std::string& folder, std::map<std::string, uint64_t>& table, const DiskRecord::Event& e) {
  using Kind = DiskRecord::Kind;
  const bool from_here = parent_of(e.file) == folder;
  // Kinds without a target have an empty to, which never matches a folder.
  const bool to_here = !e.to.empty() && parent_of(e.to) == folder;
  switch (e.kind) {
    case Kind::Create:
    case Kind::MakeFolder:
      if (from_here) table[base_of(e.file)] = e.inode;
      break;
    case Kind::Rename:
      if (from_here) table.erase(base_of(e.file));
      if (to_here) table[base_of(e.to)] = e.inode;
      break;
    case Kind::Link:
      // A link only adds the target name; the source name stays.
      if (to_here) table[base_of(e.to)] = e.inode;
      break;
    case Kind::Remove:
      if (from_here) table.erase(base_of(e.file));
      break;
    default:
      break;
  }
}

}  // namespace

uint64_t DiskRecord::unsynced_names_at(uint64_t at) const {
  std::map<std::string, uint64_t> changes;  // per folder, since its last sync
  for (uint64_t i = 0; i < at && i < events_.size(); ++i) {
    // Counts name changes per folder since its last folder sync, and a folder sync resets the
    // count. For example, three creates in "" after its sync and one in "a" give 3.
    if (events_[i].kind == Kind::FolderSync) changes[events_[i].file] = 0;
    if (!is_name_change(events_[i].kind)) continue;
    for (const auto& folder : folders_touched(events_[i])) ++changes[folder];
  }
  uint64_t most = 0;
  for (const auto& [folder, count] : changes) most = std::max(most, count);
  return most;
}

void DiskRecord::build_kill_image(uint64_t at, const std::filesystem::path& out) const {
  Plan plan;
  plan.crash_at = at;
  // Every write and resize that is not yet durable is kept. The other plan fields keep Plan's
  // defaults.
  plan.fate = [](uint64_t, const Event&) { return Fate::Keep; };
  build_image(plan, out);
}

void DiskRecord::build_image(const Plan& plan, const std::filesystem::path& out) const {
  // A crash point past the end of the record replays the whole record.
  const uint64_t at = std::min<uint64_t>(plan.crash_at, events_.size());
  const auto until = durable_until(at);
  std::map<uint64_t, std::string> files = initial_;
  // Per folder: its names now, as of its last sync, and the changes made since, of which
  // a lost folder sync keeps the first few.
  struct Folder {
    std::map<std::string, uint64_t> now, synced;
    std::vector<const Event*> changes;
  };
  std::map<std::string, Folder> folders;
  // The recorded folder always has a name table, even when it starts empty.
  folders[""];
  for (const auto& [name, inode] : initial_names_) {
    // A starting folder gets its own table and is also a name in its parent's table.
    if (inode == kFolder) folders[name];
    folders[parent_of(name)].now[base_of(name)] = inode;
  }
  // Before any event, every folder counts as synced with its starting names.
  for (auto& [name, folder] : folders) folder.synced = folder.now;
  uint64_t pending = 0;
  for (uint64_t i = 0; i < at; ++i) {
    const Event& e = events_[i];
    if (e.kind == Kind::FolderSync) {
      Folder& folder = folders[e.file];
      folder.synced = folder.now;
      folder.changes.clear();
      continue;
    }
    if (is_name_change(e.kind)) {
      // A created file starts with no bytes.
      if (e.kind == Kind::Create) files[e.inode].clear();
      if (e.kind == Kind::MakeFolder) folders[e.file];
      for (const auto& name : folders_touched(e)) {
        Folder& folder = folders[name];
        apply_in(name, folder.now, e);
        folder.changes.push_back(&e);
      }
      continue;
    }
    if (e.kind != Kind::Write && e.kind != Kind::Resize) continue;
    auto durable = until.find(e.inode);
    const bool forced = durable != until.end() && i < durable->second;
    // Only writes that are not durable use up a plan index, numbered 0, 1, … in record order, the
    // same numbering pending_at counts.
    const Fate fate = forced ? Fate::Keep : plan.fate(pending++, e);
    if (fate == Fate::Drop) continue;
    std::string& file = files[e.inode];
    if (e.kind == Kind::Resize) {
      // A resize is all or nothing: Tear acts as Keep here.
      file.resize(static_cast<size_t>(e.offset), '\0');
      continue;
    }
    if (fate == Fate::Keep) {
      put(file, e.offset, e.bytes);
      continue;
    }
    // Torn: only some of the sectors the write covers reached the disk.
    uint64_t pos = e.offset;
    const uint64_t end = e.offset + e.bytes.size();
    while (pos < end) {
      // Steps through whole sectors. For example, 100 bytes written at 1000 cover sector 1 for
      // bytes 1000..1023 and sector 2 for bytes 1024..1099, and each sector is kept or lost as
      // one.
      const uint64_t next = std::min(end, (pos / kSector + 1) * kSector);
      // A lost sector leaves the bytes already there untouched.
      if (plan.sector_kept(pos / kSector)) {
        put(file, pos, std::string_view(e.bytes).substr(static_cast<size_t>(pos - e.offset), static_cast<size_t>(next - pos)));
      } else if (file.size() < next) {
        file.resize(static_cast<size_t>(next), '\0');  // the length may still have grown
      }
      pos = next;
    }
  }
  if (plan.lose_unsynced_names) {
    for (auto& [name, folder] : folders) {
      // Each folder goes back to its names at its last sync and keeps, in order, only the first
      // unsynced_names_kept of the changes made since.
      folder.now = folder.synced;
      for (size_t c = 0; c < folder.changes.size() && c < plan.unsynced_names_kept; ++c) {
        apply_in(name, folder.now, *folder.changes[c]);
      }
    }
  }
  // Only what can be reached from the recorded folder through kept names is there.
  std::vector<std::string> open{""};
  std::filesystem::create_directories(out);
  // Walks depth-first from the recorded folder, so nothing under a folder whose own name was lost
  // is written.
  while (!open.empty()) {
    const std::string name = open.back();
    open.pop_back();
    for (const auto& [child, inode] : folders[name].now) {
      const std::string path = name.empty() ? child : name + "/" + child;
      if (inode == kFolder) {
        std::filesystem::create_directories(out / path);
        open.push_back(path);
        continue;
      }
      const std::string& bytes = files[inode];
      // A file that has several kept names is written once per name, as separate copies.
      std::ofstream file(out / path, std::ios::binary | std::ios::trunc);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
}

}  // namespace norvane::testing
