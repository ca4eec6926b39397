// Fuzzes the B-tree readers, the structural check and the repair over arbitrary page files.
// Input: flags (bit 0: give every page a correct CRC so the layouts are reached; bit 1: run
// check-and-repair and an insert), root page (u32, reduced modulo the page count), key
// length (u8, at most 32) and key, then the file's bytes, zero-padded to whole pages.
// No input may crash, hang or read outside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/mmap_file.h"
#include "storage/btree/page_codec.h"
#include "storage/btree/paged_btree.h"
#include "util/crc32.h"

namespace {

using namespace norvane;

constexpr size_t kMaxPages = 64;

const std::string& scratch_path() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz_btree_reader_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t flags = data[0];
  const uint32_t root_seed = load_u32(data + 1);
  const size_t key_len = std::min<size_t>(data[5] % 33, size - 6);
  const std::string key(reinterpret_cast<const char*>(data + 6), key_len);
  const uint8_t* body = data + 6 + key_len;
  const size_t body_len = size - 6 - key_len;

  const size_t pages = std::min(kMaxPages, std::max<size_t>(1, (body_len + storage::btree::kPageSize - 1) / storage::btree::kPageSize));
  std::string image(pages * storage::btree::kPageSize, '\0');
  std::memcpy(image.data(), body, std::min(body_len, image.size()));
  if (flags & 1) {
    for (size_t p = 1; p < pages; ++p) {
      auto* page = reinterpret_cast<uint8_t*>(image.data() + p * storage::btree::kPageSize);
      const uint32_t crc = util::crc32({page + storage::btree::kPageHeaderSize, storage::btree::kBodySize});
      std::memcpy(page + 8, &crc, 4);
    }
  }
  {
    std::FILE* out = std::fopen(scratch_path().c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(image.data(), 1, image.size(), out);
    std::fclose(out);
  }
  auto file = io::MmapFile::open(scratch_path());
  if (!file) std::abort();
  const uint32_t root = root_seed % static_cast<uint32_t>(pages + 1);
  storage::btree::PagedBTree tree(root, static_cast<uint32_t>(pages));

  (void)tree.get(*file, key);
  (void)tree.scan_live_records(*file, key);
  (void)tree.scan_live_keys(*file, "");
  (void)tree.check_structure(*file);
  if (flags & 2) {
    if (tree.check_and_repair(*file)) {
      (void)tree.insert(*file, key.empty() ? std::string("k") : key, "value");
      (void)tree.get(*file, key);
      (void)tree.check_structure(*file);
    }
  }
  return 0;
}
