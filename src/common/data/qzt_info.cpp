/*
 * Carries a policy record from JSON and back without interpreting its members. from_json checks
 * only the outer shape and the presence of members, then copies the values into the fields;
 * to_json writes them out again, and to_log_text wraps that output.
 */
#include "common/data/qzt_info.hpp"

#include "common/util/error.hpp"
#include "common/util/json_value.hpp"

namespace zepra::common {

QZTInfo::QZTInfo(Json is_default, Json nation, Json regulation, Json timezone, Json utc_offset,
                 Json lang, Json coverages)
    : is_default_(std::move(is_default)),
      nation_(std::move(nation)),
      regulation_(std::move(regulation)),
      timezone_(std::move(timezone)),
      utc_offset_(std::move(utc_offset)),
      lang_(std::move(lang)),
      coverages_(std::move(coverages)) {}

QZTInfo QZTInfo::from_json(const Json& value) {
  if (!value.is_object()) {
    throw TypeError("a map is expected but " + json_kind_name(value) + " is given");
  }
  // Only absence fails here: a member that is present but null is passed on as null.
  auto required = [&value](const char* key) -> const Json& {
    const auto it = value.find(key);
    if (it == value.end()) throw KeyError(std::string("missing member \"") + key + "\"");
    return *it;
  };
  // An absent member becomes an empty array, while a present one is kept as it is, null included.
  const auto coverages = value.find("coverages");
  return QZTInfo(required("is_default"), required("nation"), required("regulation"),
                 required("timezone"), required("utc_offset"), required("lang"),
                 coverages == value.end() ? Json::array() : *coverages);
}

QZTInfo::Json QZTInfo::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  Json out = Json::object();
  out["is_default"] = is_default_;
  out["nation"] = nation_;
  out["regulation"] = regulation_;
  out["timezone"] = timezone_;
  out["utc_offset"] = utc_offset_;
  out["lang"] = lang_;
  out["coverages"] = coverages_;
  return out;
}

std::string QZTInfo::to_log_text() const { return "QZTInfo(" + to_json().dump() + ")"; }

}  // namespace zepra::common
