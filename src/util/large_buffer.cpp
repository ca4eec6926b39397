#include "util/large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace norvane::util {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this the few faults saved are not worth a system call.
constexpr size_t kAdviseFrom = 2 * kHugePage;

}  // namespace

void advise_huge_pages(void* data, size_t length) {
#if defined(MADV_HUGEPAGE)
  if (length < kAdviseFrom) return;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + length) & ~(kHugePage - 1);
  if (last <= first) return;
  // Only advice: where it is refused the memory is used in ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)length;
#endif
}

void reserve_more(std::string& text, size_t more) {
  const size_t needed = text.size() + more;
  if (needed <= text.capacity()) return;
  const size_t capacity = std::max(needed, text.capacity() * 2);
  if (capacity < kAdviseFrom) {
    text.reserve(capacity);
    return;
  }
  // The advice must come before the first write into the new block, so the text moves
  // into a block advised while it is still untouched.
  std::string grown;
  grown.reserve(capacity);
  advise_huge_pages(grown.data(), capacity);
  grown.append(text);
  text.swap(grown);
}

}  // namespace norvane::util
