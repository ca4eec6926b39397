// Large text buffers that are filled once (a read's answer, its working rows): their
// memory is asked for in huge pages, so that the first touch of fresh memory costs one
// page fault per 2 MiB instead of one per 4 KiB. Under virtualisation a fault can cost
// tens of microseconds, which for an answer of a hundred megabytes is most of its cost.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::util {

// Advises the kernel to back the 2 MiB-aligned part of [data, data + length) with huge
// pages; does nothing for short ranges or where the advice is not known.
void advise_huge_pages(void* data, size_t length);

// Makes room for `more` bytes after the text; a buffer that must grow at least doubles,
// and a large new block is advised as above before anything is written into it.
void reserve_more(std::string& text, size_t more);

// Appends through reserve_more.
inline void append_large(std::string& text, std::string_view piece) {
  if (text.capacity() - text.size() < piece.size()) reserve_more(text, piece.size());
  text.append(piece);
}

}  // namespace norvane::util
