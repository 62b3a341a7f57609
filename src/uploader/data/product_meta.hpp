#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zepra::uploader {

// The product metadata of a game: the group, project and product a build
// belongs to. Fields in the order of the service's answer.
struct ProductMeta {
  std::int64_t product_no = 0;
  std::string game_id;
  std::int64_t game_no = 0;
  std::string product_name;
  std::string product_type;
  std::string product_detail_type;
  std::string demo_yn;
  std::string group_id;
  std::string project_id;
  std::string plan_status;
  std::string sale_status;
  std::optional<std::int64_t> shop_item_id;
  std::optional<std::int64_t> base_board_seq;

  // Reads the thirteen keys of the same names from `value`, every one
  // required; null is accepted for `shop_item_id` and `base_board_seq`. A
  // missing key fails with KeyError "'<key>'", a value of another kind (text
  // for an integer, ...) with TypeError naming the key.
  static ProductMeta from_json(const nlohmann::ordered_json& value);

  std::string to_log_text() const;
  friend bool operator==(const ProductMeta&, const ProductMeta&) = default;
};

}  // namespace zepra::uploader
