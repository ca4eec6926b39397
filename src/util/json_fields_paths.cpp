/*
 * Picks, once per JsonFieldReader, which compiled copy of the field parser it runs, and passes
 * both reading calls to that copy unchanged. When the build lacks the AVX2 copy or the processor
 * fails the check, the generic copy is used, so every reader has a path.
 */
#include "util/json_fields_paths.h"

namespace norvane::util {

std::unique_ptr<FieldReaderPath> make_avx2_field_reader() {
#if defined(NORVANE_FIELD_READER_HAS_AVX2)
  // The parser's AVX2 code also uses BMI, carry-less multiplication and LZCNT.
  static const bool runs = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                           __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("lzcnt");
  // Being static, the processor check runs once per process, on the first call, and later readers
  // reuse its answer.
  if (runs) return field_reader_avx2::make_field_reader();
#endif
  return nullptr;
}

struct JsonFieldReader::Parser {
  std::unique_ptr<FieldReaderPath> path;
};

JsonFieldReader::JsonFieldReader() : parser_(std::make_unique<Parser>()) {
  parser_->path = make_avx2_field_reader();
  // The generic copy runs on any processor, so this fallback always succeeds.
  if (!parser_->path) parser_->path = field_reader_generic::make_field_reader();
}

JsonFieldReader::~JsonFieldReader() = default;

bool JsonFieldReader::read(std::string_view text, std::span<const WantedField> wanted,
                           std::vector<std::optional<nlohmann::json>>& values) {
  return parser_->path->read(text, wanted, values);
}

bool JsonFieldReader::read_flat_object(std::string_view text,
                                       std::vector<std::pair<std::string, nlohmann::json>>& members) {
  return parser_->path->read_flat_object(text, members);
}

}  // namespace norvane::util
