// The field reader's parser picks its instruction set when it is compiled, so the reader
// is compiled from one source twice: for any processor, and on x86-64 once more for AVX2.
// JsonFieldReader takes the AVX2 copy when the processor runs it; both copies give the
// same answers. Tests reach each copy through these factories.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_fields.h"

namespace norvane::util {

class FieldReaderPath {
 public:
  virtual ~FieldReaderPath() = default;
  // As JsonFieldReader::read.
  virtual bool read(std::string_view text, std::span<const WantedField> wanted,
                    std::vector<std::optional<nlohmann::json>>& values) = 0;
  // As JsonFieldReader::read_flat_object.
  virtual bool read_flat_object(std::string_view text,
                                std::vector<std::pair<std::string, nlohmann::json>>& members) = 0;
};

namespace field_reader_generic {
std::unique_ptr<FieldReaderPath> make_field_reader();
}
namespace field_reader_avx2 {
std::unique_ptr<FieldReaderPath> make_field_reader();  // only in builds that have the copy
}

// The AVX2 copy; nullptr when this build has none or the processor cannot run it.
std::unique_ptr<FieldReaderPath> make_avx2_field_reader();

}  // namespace norvane::util
