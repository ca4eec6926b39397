// Thin zstd wrappers shared by the storage engine: one-frame compression at a given level
// and streaming decompression of every frame of an input, optionally capped. Errors are
// zstd's own names ("Unknown frame descriptor", ...), which engine messages embed.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::storage {

// One complete zstd frame of `input` at `level`, or zstd's error name.
std::expected<std::string, std::string> zstd_compress(std::string_view input, int level);

// Decodes all frames of `input`. With `max_output`, producing more bytes than that fails
// with "decompressed size exceeds {max_output} bytes" before the excess is allocated.
// A cut-off last frame fails with "incomplete zstd frame".
std::expected<std::string, std::string> zstd_decompress(std::string_view input,
                                                        std::optional<size_t> max_output = std::nullopt);

}  // namespace norvane::storage
