#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zepra::common {

// The client policy that the client-policy service hands out for a policy
// group, a client language and a device nation. The client interprets none of
// its fields: each holds the JSON value exactly as the service delivered it, and
// sign-in and refresh calls send the record back unchanged.
class QZTInfo {
 public:
  using Json = nlohmann::ordered_json;

  QZTInfo(Json is_default, Json nation, Json regulation, Json timezone, Json utc_offset, Json lang,
          Json coverages = Json::array());

  // Reads the record from a service value. "is_default", "nation",
  // "regulation", "timezone", "utc_offset" and "lang" must be present;
  // "coverages" defaults to an empty array. Fails with TypeError when `value`
  // is not a map and with KeyError naming the first missing member.
  static QZTInfo from_json(const Json& value);

  const Json& is_default() const noexcept { return is_default_; }
  const Json& nation() const noexcept { return nation_; }
  const Json& regulation() const noexcept { return regulation_; }
  const Json& timezone() const noexcept { return timezone_; }
  const Json& utc_offset() const noexcept { return utc_offset_; }
  const Json& lang() const noexcept { return lang_; }
  const Json& coverages() const noexcept { return coverages_; }

  // The serialised form: the seven members in field order.
  Json to_json() const;
  // The form in argument log lines: "QZTInfo(<serialised form>)".
  std::string to_log_text() const;

  friend bool operator==(const QZTInfo&, const QZTInfo&) = default;

 private:
  Json is_default_;
  Json nation_;
  Json regulation_;
  Json timezone_;
  Json utc_offset_;
  Json lang_;
  Json coverages_;
};

}  // namespace zepra::common
