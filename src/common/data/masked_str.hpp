#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zepra::common {

// How a `MaskedStr` shows itself.
struct MaskOptions {
  // Characters of the value shown in front of the mask.
  std::size_t display_length = 0;
  // The mask character (one code point, UTF-8).
  std::string mask_char = "*";
  // How many mask characters follow the shown part, unless `mask_remainder`.
  std::size_t mask_length = 8;
  // Masks every character after the shown part instead of `mask_length` ones.
  bool mask_remainder = false;
};

// A secret or sensitive text that carries its own display form. Its textual
// form, which logs and record dumps print, is always `masked_value()`; the clear
// `value()` leaves the process only on the wire or on a child's command line.
//
// Lengths count code points of the UTF-8 value. Copying a `MaskedStr` copies
// its options too; building one from another with new options takes only the
// other's value.
class MaskedStr {
 public:
  MaskedStr() : MaskedStr(std::string()) {}
  explicit MaskedStr(std::string value, MaskOptions options = {});
  MaskedStr(const MaskedStr& source, MaskOptions options);
  MaskedStr(const MaskedStr&) = default;
  MaskedStr(MaskedStr&&) noexcept = default;
  MaskedStr& operator=(const MaskedStr&) = default;
  MaskedStr& operator=(MaskedStr&&) noexcept = default;
  virtual ~MaskedStr() = default;

  // Builds from a JSON text; any other JSON kind fails with TypeError
  // "Invalid type for MaskedStr: <kind>".
  static MaskedStr from_json(const nlohmann::ordered_json& input, MaskOptions options = {});

  const std::string& value() const noexcept { return value_; }
  const std::string& masked_value() const noexcept { return masked_value_; }
  const MaskOptions& options() const noexcept { return options_; }

  // Replaces the value and recomputes the masked form.
  void set_value(std::string value);

  // The textual form: the masked value.
  const std::string& to_string() const noexcept { return masked_value_; }

  bool empty() const noexcept { return value_.empty(); }

  // Equal when the clear values are equal.
  friend bool operator==(const MaskedStr& a, const MaskedStr& b) noexcept {
    return a.value_ == b.value_;
  }

 private:
  void recompute();

  std::string value_;
  MaskOptions options_;
  std::string masked_value_;
};

// Writes the masked value.
std::ostream& operator<<(std::ostream& out, const MaskedStr& text);

// Number of code points in a UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text) noexcept;

// The first `count` code points of a UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept;

}  // namespace zepra::common
