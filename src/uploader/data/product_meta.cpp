/*
 * Reads a JSON object into a `ProductMeta` and renders one as a single line of log text. Reading
 * is strict: `from_json` checks the outer kind, then each field goes through a typed reader that
 * finds the key and checks the value's kind before converting it. A bad answer therefore throws
 * instead of leaving a field at its default.
 */
#include "uploader/data/product_meta.hpp"

#include "common/data/request_value.hpp"
#include "common/util/error.hpp"

namespace zepra::uploader {
namespace {

using nlohmann::ordered_json;

// The reference points into `value`, so it must not outlive it. A key holding null counts as
// present; judging the kind is left to the caller.
const ordered_json& entry(const ordered_json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end()) throw common::KeyError(std::string("'") + key + "'");
  return *it;
}

std::string text_of(const ordered_json& value, const char* key) {
  const ordered_json& item = entry(value, key);
  if (!item.is_string()) {
    throw common::TypeError(std::string("product meta '") + key + "' must be str, not " +
                            std::string(common::json_type_name(item)));
  }
  return item.get<std::string>();
}

std::int64_t integer_of(const ordered_json& value, const char* key) {
  const ordered_json& item = entry(value, key);
  // Without this check the JSON library would convert other numbers silently, 3.7 becoming 3. Even
  // 3.0 is refused, since it is stored as a float.
  if (!item.is_number_integer()) {
    throw common::TypeError(std::string("product meta '") + key + "' must be int, not " +
                            std::string(common::json_type_name(item)));
  }
  return item.get<std::int64_t>();
}

std::optional<std::int64_t> optional_integer_of(const ordered_json& value, const char* key) {
  // The lookup comes first, so a missing key still throws; only an explicit null gives an absent
  // value.
  if (entry(value, key).is_null()) return std::nullopt;
  return integer_of(value, key);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string optional_text(const std::optional<std::int64_t>& number) {
  return number ? std::to_string(*number) : std::string("None");
}

}  // namespace

ProductMeta ProductMeta::from_json(const ordered_json& value) {
  // Without this check an array would be reported as lacking `product_no` rather than as the wrong
  // kind.
  if (!value.is_object()) {
    throw common::TypeError("product meta must be dict, not " +
                            std::string(common::json_type_name(value)));
  }
  // Braced initializers run in order, so the first bad field decides the error: with `game_id` and
  // `group_id` both missing, the KeyError names `game_id`.
  return ProductMeta{
      .product_no = integer_of(value, "product_no"),
      .game_id = text_of(value, "game_id"),
      .game_no = integer_of(value, "game_no"),
      .product_name = text_of(value, "product_name"),
      .product_type = text_of(value, "product_type"),
      .product_detail_type = text_of(value, "product_detail_type"),
      .demo_yn = text_of(value, "demo_yn"),
      .group_id = text_of(value, "group_id"),
      .project_id = text_of(value, "project_id"),
      .plan_status = text_of(value, "plan_status"),
      .sale_status = text_of(value, "sale_status"),
      .shop_item_id = optional_integer_of(value, "shop_item_id"),
      .base_board_seq = optional_integer_of(value, "base_board_seq"),
  };
}

std::string ProductMeta::to_log_text() const {
  return "ProductMeta(product_no=" + std::to_string(product_no) + ", game_id=" + quoted(game_id) +
         ", game_no=" + std::to_string(game_no) + ", product_name=" + quoted(product_name) +
         ", product_type=" + quoted(product_type) +
         ", product_detail_type=" + quoted(product_detail_type) + ", demo_yn=" + quoted(demo_yn) +
         ", group_id=" + quoted(group_id) + ", project_id=" + quoted(project_id) +
         ", plan_status=" + quoted(plan_status) + ", sale_status=" + quoted(sale_status) +
         ", shop_item_id=" + optional_text(shop_item_id) +
         ", base_board_seq=" + optional_text(base_board_seq) + ")";
}

}  // namespace zepra::uploader
