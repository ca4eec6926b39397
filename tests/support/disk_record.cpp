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

void put(std::string& file, uint64_t offset, std::string_view bytes) {
  if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), '\0');
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

DiskRecord::DiskRecord(std::filesystem::path folder, bool record_calls)
    : folder_(std::move(folder)), record_calls_(record_calls) {
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (!entry.is_regular_file()) continue;
    const uint64_t inode = next_inode_++;
    initial_names_[entry.path().filename().string()] = inode;
    initial_[inode] = read_whole(entry.path());
  }
  names_ = initial_names_;
  io::set_file_events(this);
}

DiskRecord::~DiskRecord() { stop(); }

void DiskRecord::stop() {
  if (listening_ && io::file_events() == this) io::set_file_events(nullptr);
  listening_ = false;
}

void DiskRecord::mark(uint64_t number) { events_.push_back({Kind::Mark, {}, number, {}, {}, 0}); }

std::optional<std::string> DiskRecord::name_in_folder(const std::string& path) const {
  const std::filesystem::path p(path);
  if (p.parent_path() != folder_) return std::nullopt;
  return p.filename().string();
}

uint64_t DiskRecord::inode_of(const std::string& name) {
  auto it = names_.find(name);
  if (it == names_.end()) it = names_.emplace(name, next_inode_++).first;
  return it->second;
}

int DiskRecord::entering(io::FileCall call, const std::string& path) {
  if (!record_calls_) return 0;
  if (auto name = name_in_folder(path)) {
    events_.push_back({Kind::Enter, *name, static_cast<uint64_t>(call), {}, {}, 0});
  }
  return 0;
}

void DiskRecord::wrote(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto name = name_in_folder(path)) {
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
    const uint64_t inode = next_inode_++;
    names_[*name] = inode;
    events_.push_back({Kind::Create, *name, 0, {}, {}, inode});
  }
}
void DiskRecord::renamed(const std::string& from, const std::string& to) {
  auto name = name_in_folder(from);
  auto target = name_in_folder(to);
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
  names_[*target] = inode;
  events_.push_back({Kind::Link, *name, 0, {}, *target, inode});
}
void DiskRecord::removed(const std::string& path) {
  if (auto name = name_in_folder(path)) {
    const uint64_t inode = inode_of(*name);
    names_.erase(*name);
    events_.push_back({Kind::Remove, *name, 0, {}, {}, inode});
  }
}
void DiskRecord::folder_synced(const std::string& path) {
  if (name_in_folder(path)) events_.push_back({Kind::FolderSync, {}, 0, {}, {}, 0});
}

std::map<uint64_t, uint64_t> DiskRecord::durable_until(uint64_t at) const {
  std::map<uint64_t, uint64_t> until;
  for (uint64_t i = 0; i < at && i < events_.size(); ++i) {
    if (events_[i].kind == Kind::Sync) until[events_[i].inode] = i + 1;
  }
  return until;
}

uint64_t DiskRecord::pending_at(uint64_t at) const {
  const auto until = durable_until(at);
  uint64_t pending = 0;
  for (uint64_t i = 0; i < at && i < events_.size(); ++i) {
    const Event& e = events_[i];
    if (e.kind != Kind::Write && e.kind != Kind::Resize) continue;
    auto it = until.find(e.inode);
    if (it == until.end() || i >= it->second) ++pending;
  }
  return pending;
}

uint64_t DiskRecord::unsynced_names_at(uint64_t at) const {
  uint64_t changes = 0;
  for (uint64_t i = 0; i < at && i < events_.size(); ++i) {
    if (events_[i].kind == Kind::FolderSync) changes = 0;
    if (is_name_change(events_[i].kind)) ++changes;
  }
  return changes;
}

void DiskRecord::build_kill_image(uint64_t at, const std::filesystem::path& out) const {
  Plan plan;
  plan.crash_at = at;
  plan.fate = [](uint64_t, const Event&) { return Fate::Keep; };
  build_image(plan, out);
}

void DiskRecord::build_image(const Plan& plan, const std::filesystem::path& out) const {
  const uint64_t at = std::min<uint64_t>(plan.crash_at, events_.size());
  const auto until = durable_until(at);
  std::map<uint64_t, std::string> files = initial_;
  std::map<std::string, uint64_t> names = initial_names_;
  std::map<std::string, uint64_t> synced_names = initial_names_;  // as of the folder's last sync
  uint64_t unsynced = 0;  // name changes since the folder's last sync, applied to `names`
  // The name changes a lost folder sync keeps: `names` is rebuilt from `synced_names` with them.
  std::vector<const Event*> kept_changes;
  uint64_t pending = 0;
  auto apply = [](std::map<std::string, uint64_t>& table, const Event& e) {
    switch (e.kind) {
      case Kind::Create: table[e.file] = e.inode; break;
      case Kind::Rename: table.erase(e.file); table[e.to] = e.inode; break;
      case Kind::Link: table[e.to] = e.inode; break;
      case Kind::Remove: table.erase(e.file); break;
      default: break;
    }
  };
  for (uint64_t i = 0; i < at; ++i) {
    const Event& e = events_[i];
    if (e.kind == Kind::FolderSync) {
      synced_names = names;
      unsynced = 0;
      kept_changes.clear();
      continue;
    }
    if (is_name_change(e.kind)) {
      if (e.kind == Kind::Create) files[e.inode].clear();
      apply(names, e);
      if (unsynced++ < plan.unsynced_names_kept) kept_changes.push_back(&e);
      continue;
    }
    if (e.kind != Kind::Write && e.kind != Kind::Resize) continue;
    auto durable = until.find(e.inode);
    const bool forced = durable != until.end() && i < durable->second;
    const Fate fate = forced ? Fate::Keep : plan.fate(pending++, e);
    if (fate == Fate::Drop) continue;
    std::string& file = files[e.inode];
    if (e.kind == Kind::Resize) {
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
      const uint64_t next = std::min(end, (pos / kSector + 1) * kSector);
      if (plan.sector_kept(pos / kSector)) {
        put(file, pos, std::string_view(e.bytes).substr(static_cast<size_t>(pos - e.offset), static_cast<size_t>(next - pos)));
      } else if (file.size() < next) {
        file.resize(static_cast<size_t>(next), '\0');  // the length may still have grown
      }
      pos = next;
    }
  }
  if (plan.lose_unsynced_names) {
    names = synced_names;
    for (const Event* e : kept_changes) apply(names, *e);
  }
  std::filesystem::create_directories(out);
  for (const auto& [name, inode] : names) {
    const std::string& bytes = files[inode];
    std::ofstream file(out / name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace norvane::testing
