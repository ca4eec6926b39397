#include "ffi/live_handles.h"

#include <atomic>
#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "util/assert.h"

namespace norvane::ffi {
namespace {

// Slot values besides addresses: handles are 8-byte aligned, so neither is ever one.
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kRemoved = 1;  // a probe goes on past it
constexpr size_t kFirstCapacity = 64;

// One open-addressing table (linear probing). Its capacity never changes; a bigger set
// gets a new table.
struct Slots {
  explicit Slots(size_t n) : capacity(n), slot(std::make_unique<std::atomic<uintptr_t>[]>(n)) {}
  size_t capacity;  // a power of two
  std::unique_ptr<std::atomic<uintptr_t>[]> slot;

  size_t home(uintptr_t address) const {
    return static_cast<size_t>(((address >> 3) * 0x9E3779B97F4A7C15ull) >> 17) & (capacity - 1);
  }
  bool contains(uintptr_t address) const {
    for (size_t i = 0, at = home(address); i < capacity; ++i, at = (at + 1) & (capacity - 1)) {
      const uintptr_t v = slot[at].load(std::memory_order_relaxed);
      if (v == address) return true;
      if (v == kEmpty) return false;
    }
    return false;
  }
};

// Readers take no lock: they note the version, probe, and probe again when a writer ran
// meanwhile (odd version: a write is under way). Writers hold the mutex and make the
// version odd for the whole of their change. A table a reader may still be probing is
// never freed: tables that were outgrown are kept (at most as many bytes as the newest).
struct Registry {
  std::mutex writer;
  std::atomic<uint64_t> version{0};
  std::atomic<Slots*> current{nullptr};
  std::vector<std::unique_ptr<Slots>> tables;
  size_t live = 0;
  size_t used = 0;  // live entries and removed marks
};

// Never destroyed: hosts may close handles from their own static destructors.
Registry& registry() {
  union Holder {
    Registry value;
    Holder() : value() {}
    ~Holder() {}
  };
  static Holder holder;
  return holder.value;
}

class WriteSection {
 public:
  explicit WriteSection(Registry& r) : r_(r), lock_(r.writer) {
    NORVANE_ASSERT(r_.version.load(std::memory_order_relaxed) % 2 == 0);  // no other write under way
    r_.version.store(r_.version.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  ~WriteSection() { r_.version.store(r_.version.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;

 private:
  Registry& r_;
  std::lock_guard<std::mutex> lock_;
};

// Takes the first removed mark on the address's probe path, else the empty slot that ends
// it. `make_room` keeps at least half the table empty, so the path always ends in one.
void put(Slots& t, uintptr_t address, Registry& r) {
  NORVANE_ASSERT(address != kEmpty && address != kRemoved && !t.contains(address));
  NORVANE_ASSERT((r.used + 1) * 2 <= t.capacity);
  size_t at = t.home(address);
  size_t reuse = t.capacity;
  for (size_t i = 0; i < t.capacity; ++i, at = (at + 1) & (t.capacity - 1)) {
    const uintptr_t v = t.slot[at].load(std::memory_order_relaxed);
    if (v == kRemoved && reuse == t.capacity) reuse = at;
    if (v == kEmpty) break;
  }
  NORVANE_ASSERT(t.slot[at].load(std::memory_order_relaxed) == kEmpty);  // the path ended in an empty slot
  if (reuse == t.capacity) {
    reuse = at;
    ++r.used;
  }
  t.slot[reuse].store(address, std::memory_order_relaxed);
  ++r.live;
}

// Makes room for one more entry: a bigger table when the set has grown, else the removed
// marks cleared in place. Throws only when memory cannot be had.
void make_room(Registry& r) {
  Slots* t = r.current.load(std::memory_order_relaxed);
  if (t != nullptr && (r.used + 1) * 2 <= t->capacity) return;
  std::vector<uintptr_t> entries;
  entries.reserve(r.live);
  if (t != nullptr) {
    for (size_t i = 0; i < t->capacity; ++i) {
      const uintptr_t v = t->slot[i].load(std::memory_order_relaxed);
      if (v != kEmpty && v != kRemoved) entries.push_back(v);
    }
  }
  const size_t wanted = std::bit_ceil(std::max(kFirstCapacity, (entries.size() + 1) * 4));
  if (t == nullptr || wanted > t->capacity) {
    r.tables.reserve(r.tables.size() + 1);
    auto bigger = std::make_unique<Slots>(wanted);
    t = bigger.get();
    r.tables.push_back(std::move(bigger));
  } else {
    for (size_t i = 0; i < t->capacity; ++i) t->slot[i].store(kEmpty, std::memory_order_relaxed);
  }
  r.live = 0;
  r.used = 0;
  for (uintptr_t address : entries) put(*t, address, r);
  r.current.store(t, std::memory_order_release);
}

std::string hex_address(uintptr_t address) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[address & 15]);
    address >>= 4;
  } while (address != 0);
  return "0x" + out;
}

}  // namespace

bool register_live_handle(const void* handle) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(handle);
  if (address == kEmpty || address % 8 != 0) return false;
  try {
    Registry& r = registry();
    WriteSection section(r);
    make_room(r);
    put(*r.current.load(std::memory_order_relaxed), address, r);
    return true;
  } catch (...) {
    return false;
  }
}

bool release_live_handle(const void* handle) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(handle);
  if (address == kEmpty || address % 8 != 0) return false;
  try {
    Registry& r = registry();
    WriteSection section(r);
    Slots* t = r.current.load(std::memory_order_relaxed);
    if (t == nullptr) return false;
    for (size_t i = 0, at = t->home(address); i < t->capacity; ++i, at = (at + 1) & (t->capacity - 1)) {
      const uintptr_t v = t->slot[at].load(std::memory_order_relaxed);
      if (v == kEmpty) return false;
      if (v == address) {
        NORVANE_ASSERT(r.live > 0 && r.live <= r.used);
        t->slot[at].store(kRemoved, std::memory_order_relaxed);
        --r.live;
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;  // the mutex could not be taken
  }
}

bool is_live_handle(const void* handle) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(handle);
  if (address == kEmpty || address % 8 != 0) return false;
  const Registry& r = registry();
  for (unsigned spins = 0;; ++spins) {
    const uint64_t before = r.version.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      const Slots* t = r.current.load(std::memory_order_acquire);
      const bool found = t != nullptr && t->contains(address);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (r.version.load(std::memory_order_relaxed) == before) return found;
    }
    if (spins % 64 == 63) std::this_thread::yield();
  }
}

std::expected<void, std::string> check_handle(const void* handle) {
  if (handle == nullptr) return std::unexpected(std::string("handle is null"));
  const auto address = reinterpret_cast<uintptr_t>(handle);
  if (address % 8 != 0) {
    return std::unexpected("handle alignment violation: address " + hex_address(address) + " is not aligned to 8 bytes");
  }
  if (!is_live_handle(handle)) {
    return std::unexpected("handle is not open: address " + hex_address(address) +
                           " is no handle this library handed out, or it was closed");
  }
  return {};
}

}  // namespace norvane::ffi
