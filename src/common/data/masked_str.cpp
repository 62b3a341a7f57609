/*
 * Keeps a text together with a ready-made masked form, cutting and counting by UTF-8 code points
 * rather than bytes. The masked form is cached, so the value constructor and set_value both end in
 * recompute. That method relies on the two utf8 helpers, which step through a text with
 * code_point_size.
 */
#include "common/data/masked_str.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "common/util/error.hpp"

namespace zepra::common {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Byte length of the code point that starts at `text[i]`.
std::size_t code_point_size(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::size_t n = 1;
  while (n < size && i + n < text.size() &&
         is_continuation(static_cast<unsigned char>(text[i + n]))) {
    ++n;
  }
  return n;
}

}  // namespace

std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += code_point_size(text, i)) ++count;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += code_point_size(text, i);
  return text.substr(0, i);
}

MaskedStr::MaskedStr(std::string value, MaskOptions options)
    : value_(std::move(value)), options_(std::move(options)) {
  recompute();
}

MaskedStr::MaskedStr(const MaskedStr& source, MaskOptions options)
    : MaskedStr(source.value_, std::move(options)) {}

MaskedStr MaskedStr::from_json(const nlohmann::ordered_json& input, MaskOptions options) {
  if (!input.is_string()) {
    throw TypeError(std::string("Invalid type for MaskedStr: ") + input.type_name());
  }
  return MaskedStr(input.get<std::string>(), std::move(options));
}

void MaskedStr::set_value(std::string value) {
  value_ = std::move(value);
  recompute();
}

// With display_length 2 and "abcdef", mask_remainder gives "ab****", while the default mask_length
// gives "ab" and eight mask characters whatever the length of the value. A value no longer than
// display_length is shown whole.
void MaskedStr::recompute() {
  const std::size_t length = utf8_length(value_);
  std::size_t count = options_.mask_length;
  if (options_.mask_remainder) {
    count = length > options_.display_length ? length - options_.display_length : 0;
  }
  masked_value_.assign(utf8_prefix(value_, options_.display_length));
  masked_value_.reserve(masked_value_.size() + count * options_.mask_char.size());
  for (std::size_t i = 0; i < count; ++i) masked_value_ += options_.mask_char;
}

std::ostream& operator<<(std::ostream& out, const MaskedStr& text) {
  return out << text.masked_value();
}

}  // namespace zepra::common
