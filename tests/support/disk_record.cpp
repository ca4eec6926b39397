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

DiskRecord::DiskRecord(std::filesystem::path folder) : folder_(std::move(folder)) {
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (entry.is_regular_file()) initial_[entry.path().filename().string()] = read_whole(entry.path());
  }
  io::set_file_events(this);
}

DiskRecord::~DiskRecord() { stop(); }

void DiskRecord::stop() {
  if (listening_ && io::file_events() == this) io::set_file_events(nullptr);
  listening_ = false;
}

void DiskRecord::mark(uint64_t number) { events_.push_back({Kind::Mark, {}, number, {}}); }

std::optional<std::string> DiskRecord::name_in_folder(const std::string& path) const {
  const std::filesystem::path p(path);
  if (p.parent_path() != folder_) return std::nullopt;
  return p.filename().string();
}

void DiskRecord::wrote(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto name = name_in_folder(path)) {
    events_.push_back({Kind::Write, *name, offset, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
  }
}
void DiskRecord::resized(const std::string& path, uint64_t length) {
  if (auto name = name_in_folder(path)) events_.push_back({Kind::Resize, *name, length, {}});
}
void DiskRecord::synced(const std::string& path) {
  if (auto name = name_in_folder(path)) events_.push_back({Kind::Sync, *name, 0, {}});
}
void DiskRecord::created(const std::string& path) {
  if (auto name = name_in_folder(path)) events_.push_back({Kind::Create, *name, 0, {}});
}
void DiskRecord::folder_synced(const std::string& path) {
  if (name_in_folder(path)) events_.push_back({Kind::FolderSync, {}, 0, {}});
}

std::map<std::string, uint64_t> DiskRecord::durable_until(uint64_t at) const {
  std::map<std::string, uint64_t> until;
  for (uint64_t i = 0; i < at && i < events_.size(); ++i) {
    if (events_[i].kind == Kind::Sync) until[events_[i].file] = i + 1;
  }
  return until;
}

uint64_t DiskRecord::pending_at(uint64_t at) const {
  const auto until = durable_until(at);
  uint64_t pending = 0;
  for (uint64_t i = 0; i < at && i < events_.size(); ++i) {
    const Event& e = events_[i];
    if (e.kind != Kind::Write && e.kind != Kind::Resize) continue;
    auto it = until.find(e.file);
    if (it == until.end() || i >= it->second) ++pending;
  }
  return pending;
}

void DiskRecord::build_image(const Plan& plan, const std::filesystem::path& out) const {
  const uint64_t at = std::min<uint64_t>(plan.crash_at, events_.size());
  const auto until = durable_until(at);
  std::map<std::string, std::string> files = initial_;
  std::map<std::string, uint64_t> made_at;   // names made during the record
  uint64_t last_folder_sync = 0;             // index after the folder's last sync
  uint64_t pending = 0;
  for (uint64_t i = 0; i < at; ++i) {
    const Event& e = events_[i];
    if (e.kind == Kind::FolderSync) last_folder_sync = i + 1;
    if (e.kind == Kind::Create) {
      files[e.file].clear();
      made_at[e.file] = i;
      continue;
    }
    if (e.kind != Kind::Write && e.kind != Kind::Resize) continue;
    auto durable = until.find(e.file);
    const bool forced = durable != until.end() && i < durable->second;
    const Fate fate = forced ? Fate::Keep : plan.fate(pending++, e);
    if (fate == Fate::Drop) continue;
    std::string& file = files[e.file];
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
    for (const auto& [name, index] : made_at) {
      if (index >= last_folder_sync) files.erase(name);
    }
  }
  std::filesystem::create_directories(out);
  for (const auto& [name, bytes] : files) {
    std::ofstream file(out / name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace norvane::testing
