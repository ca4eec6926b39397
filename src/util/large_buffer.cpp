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

void ChunkedText::append(std::string_view piece) {
  size_ += piece.size();
  while (!piece.empty()) {
    if (used_ == 0 || blocks_[used_ - 1].size() == kBlock) {
      if (used_ == blocks_.size()) {
        std::string block;
        block.reserve(kBlock);
        advise_huge_pages(block.data(), kBlock);
        blocks_.push_back(std::move(block));
      }
      ++used_;
    }
    std::string& block = blocks_[used_ - 1];
    const size_t take = std::min(piece.size(), kBlock - block.size());
    block.append(piece.substr(0, take));
    piece.remove_prefix(take);
  }
}

void ChunkedText::copy_to(std::string& out) const {
  for (size_t i = 0; i < used_; ++i) out.append(blocks_[i]);
}

void ChunkedText::clear() {
  for (size_t i = 0; i < used_; ++i) blocks_[i].clear();
  used_ = 0;
  size_ = 0;
}

void ChunkedText::release_beyond(size_t bytes) {
  const size_t keep = bytes / kBlock;
  if (blocks_.size() <= keep) return;
  blocks_.resize(keep);
  used_ = std::min(used_, keep);
  size_ = 0;
  for (size_t i = 0; i < used_; ++i) size_ += blocks_[i].size();
}

}  // namespace norvane::util
