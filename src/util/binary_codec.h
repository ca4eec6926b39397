// The one fixed-width little-endian binary encoding: integers at full width, booleans as
// one byte, texts and byte strings as a u64 length and the bytes, optionals as a tag
// byte, enum variants as a u32 index, sequences and maps as a u64 count and entries.
// The reader never reads past its input and never trusts a length it has not checked;
// its error texts are the ones engine messages embed. `load_le` and `store_le` read and
// write one integer at a fixed place of a buffer the caller has already sized (page and
// frame layouts).
#pragma once
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvane::util {

// The unsigned integer stored little-endian at `at` (sizeof(T) bytes, any alignment).
template <std::unsigned_integral T>
T load_le(const void* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Stores `v` little-endian at `at` (sizeof(T) bytes, any alignment).
template <std::unsigned_integral T>
void store_le(void* at, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(at, &v, sizeof v);
}

class BinaryWriter {
 public:
  explicit BinaryWriter(std::string& out) : out_(&out) {}

  void u8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put_le(v); }
  void u32(uint32_t v) { put_le(v); }
  void u64(uint64_t v) { put_le(v); }
  void i32(int32_t v) { put_le(std::bit_cast<uint32_t>(v)); }
  void i64(int64_t v) { put_le(std::bit_cast<uint64_t>(v)); }
  void f32(float v) { put_le(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { put_le(std::bit_cast<uint64_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void text(std::string_view v) { u64(v.size()); out_->append(v.data(), v.size()); }
  void bytes(std::span<const uint8_t> v) { u64(v.size()); raw(v); }
  void raw(std::span<const uint8_t> v) { out_->append(reinterpret_cast<const char*>(v.data()), v.size()); }
  void raw(std::string_view v) { out_->append(v.data(), v.size()); }
  void variant(uint32_t index) { u32(index); }
  void count(uint64_t n) { u64(n); }
  void optional_text(const std::optional<std::string>& v) {
    u8(v ? 1 : 0);
    if (v) text(*v);
  }
  void optional_bytes(const std::optional<std::string>& v) { optional_text(v); }

  std::string& buffer() { return *out_; }

 private:
  template <class T>
  void put_le(T v) {
    char b[sizeof(T)];
    store_le(b, v);
    out_->append(b, sizeof(T));
  }
  std::string* out_;
};

using DecodeResult = std::string;  // error text of a failed decode

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const uint8_t> input) : data_(input) {}
  explicit BinaryReader(std::string_view input)
      : data_(reinterpret_cast<const uint8_t*>(input.data()), input.size()) {}

  std::expected<uint8_t, std::string> u8() { return get_le<uint8_t>(); }
  std::expected<uint16_t, std::string> u16() { return get_le<uint16_t>(); }
  std::expected<uint32_t, std::string> u32() { return get_le<uint32_t>(); }
  std::expected<uint64_t, std::string> u64() { return get_le<uint64_t>(); }
  std::expected<int32_t, std::string> i32() { return get_as<int32_t, uint32_t>(); }
  std::expected<int64_t, std::string> i64() { return get_as<int64_t, uint64_t>(); }
  std::expected<float, std::string> f32() { return get_as<float, uint32_t>(); }
  std::expected<double, std::string> f64() { return get_as<double, uint64_t>(); }
  std::expected<bool, std::string> boolean();
  std::expected<std::string, std::string> text();
  // A byte string, returned as raw bytes in a std::string.
  std::expected<std::string, std::string> bytes();
  // A view of the next `n` bytes without a length prefix (fixed-size arrays).
  std::expected<std::span<const uint8_t>, std::string> raw(size_t n);
  // An optional's tag: false absent, true present.
  std::expected<bool, std::string> option_tag();
  std::expected<std::optional<std::string>, std::string> optional_text() { return optional_of(&BinaryReader::text); }
  std::expected<std::optional<std::string>, std::string> optional_bytes() { return optional_of(&BinaryReader::bytes); }
  // An enum index below `variants`; `expectation` completes the error text
  // ("invalid value: integer `6`, expected variant index 0 <= i < 6").
  std::expected<uint32_t, std::string> variant(uint32_t variants, std::string_view expectation);
  // A sequence or map count, as written: a count larger than the input can hold is not
  // refused here, so decoding fails at the entry the input lacks, with that entry's text
  // ("io error: " for a length past the end). Reserve with `reservable`, never the count.
  std::expected<uint64_t, std::string> count() { return u64(); }
  // How many of `count` entries of at least `min_entry_bytes` each the remaining input
  // could hold: a safe size to reserve.
  size_t reservable(uint64_t count, size_t min_entry_bytes) const;

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

 private:
  template <class T>
  std::expected<T, std::string> get_le() {
    if (remaining() < sizeof(T)) return std::unexpected(std::string(kUnexpectedEof));
    const T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  // An optional's tag, then the value `read` reads when it is present.
  std::expected<std::optional<std::string>, std::string> optional_of(
      std::expected<std::string, std::string> (BinaryReader::*read)());
  // A byte that must be 0 (false) or 1 (true); `refusal` heads the text for any other.
  std::expected<bool, std::string> zero_or_one(std::string_view refusal);
  // A value of type T stored as the bits of the unsigned integer Bits.
  template <class T, class Bits>
  std::expected<T, std::string> get_as() {
    auto bits = get_le<Bits>();
    if (!bits) return std::unexpected(std::move(bits.error()));
    return std::bit_cast<T>(*bits);
  }
  static constexpr std::string_view kUnexpectedEof = "io error: unexpected end of file";
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Why `text` is not valid UTF-8, in the validator's words; nullopt when it is valid.
std::optional<std::string> utf8_error(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace norvane::util
