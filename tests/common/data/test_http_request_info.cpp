#include <gtest/gtest.h>

#include "common/data/http_request_info.hpp"
#include "common/util/error.hpp"

namespace zepra::common {
namespace {

using Json = nlohmann::ordered_json;

struct FillCase {
  const char* name;
  Json template_data;
  TokenValueMap values;
  Json clear;
  Json masked;
};

TEST(FormatMappedDataTest, FillsTemplatesForWireAndLog) {
  const MaskedStr token("a-very-long-access-token-value");
  const std::vector<FillCase> cases = {
      {"whole token takes a text", "{caller_id}", {{"caller_id", "abc"}}, "abc", "abc"},
      {"whole token without value is null", "{caller_id}", {}, nullptr, nullptr},
      {"whole token keeps a boolean",
       "{drm_auto_apply}",
       {{"drm_auto_apply", false}},
       false,
       false},
      {"whole token keeps a number", "{n}", {{"n", 42}}, 42, 42},
      {"token string with a secret",
       "Bearer {access_token}",
       {{"access_token", token}},
       "Bearer a-very-long-access-token-value",
       "Bearer ********"},
      {"token string without value", "Bearer {access_token}", {}, "Bearer None", "Bearer None"},
      {"repeated token", "{a}-{a}", {{"a", "x"}}, "x-x", "x-x"},
      {"two adjacent tokens", "{a}{b}", {{"a", 1}, {"b", true}}, "1True", "1True"},
      {"token with trailing blank is a text", "{a} ", {{"a", false}}, "False ", "False "},
      {"values are not searched for tokens",
       "x{a}y",
       {{"a", "{b}"}, {"b", "no"}},
       "x{b}y",
       "x{b}y"},
      {"whole-token value with braces stays", "{a}", {{"a", "{b}"}}, "{b}", "{b}"},
      {"line break ends no token", "{a\n}", {{"a", 1}}, "{a\n}", "{a\n}"},
      {"null template", nullptr, {}, nullptr, nullptr},
      {"map with null value",
       Json{{"k", nullptr}, {"t", "{t}"}},
       {{"t", "v"}},
       Json{{"k", nullptr}, {"t", "v"}},
       Json{{"k", nullptr}, {"t", "v"}}},
      {"map value holding a secret at depth",
       Json{{"provider_data", "{provider_data}"}},
       {{"provider_data", RequestValue::Map{{"user_id", "me"}, {"password", MaskedStr("pw")}}}},
       Json::parse(R"({"provider_data": {"user_id": "me", "password": "pw"}})"),
       Json::parse(R"({"provider_data": {"user_id": "me", "password": "********"}})")},
      {"list template",
       Json::array({"{a}", "z{a}"}),
       {{"a", 3}},
       Json::array({3, "z3"}),
       Json::array({3, "z3"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = FormatMappedData::from_template(c.template_data, c.values);
    EXPECT_EQ(node.to_json(), c.clear);
    EXPECT_EQ(node.to_json(true), c.masked);
  }
}

TEST(FormatMappedDataTest, TokenStringNodeHoldsEachNameOnce) {
  const auto node = FormatMappedData::from_template("{a}-{b}-{a}", TokenValueMap{{"a", 1}});
  ASSERT_TRUE(node.token_str().has_value());
  EXPECT_EQ(*node.token_str(), "{a}-{b}-{a}");
  const auto& names =
      std::get<RequestValue::Map>(std::get<RequestValue>(node.original_data()).variant());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].first, "a");
  EXPECT_EQ(names[1].first, "b");
  EXPECT_TRUE(names[1].second.is_null());
  EXPECT_EQ(std::get<RequestValue>(node.get_data()), RequestValue("1-None-1"));
}

TEST(FormatMappedDataTest, DirectConstructionChecksTokenData) {
  try {
    FormatMappedData(RequestValue(5), std::string("{a}"));
    FAIL() << "no error";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "Data must be dict when token_str is not None but int is given.");
  }
  try {
    FormatMappedData(RequestValue(RequestValue::Map{}), std::string("{a}"));
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Data must not be empty when token_str is not None.");
  }
}

TEST(FormatMappedDataTest, RefusesBinaryTemplate) {
  try {
    FormatMappedData::from_template(Json::binary({1, 2}));
    FAIL() << "no error";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid template type: one of bool, int, float, str, list, dict or NoneType is "
                 "expected but bytes is given.");
  }
}

struct ContractCase {
  const char* name;
  HTTPRequestFields fields;
  const char* error;  // nullptr: valid
};

TEST(HTTPRequestInfoTest, ChecksMethodThenHost) {
  const std::vector<ContractCase> cases = {
      {"lower-case method",
       {.method = "get", .host = std::string("https://h")},
       "Invalid HTTP method: get"},
      {"method checked before host",
       {.method = "FETCH", .host = std::string()},
       "Invalid HTTP method: FETCH"},
      {"empty host, no path", {.method = "GET", .host = std::string()}, "Empty host information"},
      {"empty host, empty path",
       {.method = "GET", .host = std::string(), .path = ""},
       "Empty host information"},
      {"empty host, URL as path",
       {.method = "GET", .host = std::string(), .path = "https://h/x"},
       nullptr},
      {"empty origin map", {.method = "GET", .host = OriginMap{}}, "Empty host information"},
      {"JSON map with a bad environment",
       {.method = "GET", .host = Json::parse(R"({"QA": "https://q", "PROD": 1})")},
       "Invalid environment in host information: PROD"},
      {"JSON map value before the next key",
       {.method = "GET", .host = Json::parse(R"({"QA": 1, "PROD": "x"})")},
       "Invalid value in host information: 1"},
      {"JSON host of another kind",
       {.method = "GET", .host = Json(3)},
       "Unsupported host information type"},
      {"JSON map host",
       {.method = "POST", .host = Json::parse(R"({"kova9": "https://s"})")},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(HTTPRequestInfo{c.fields});
      continue;
    }
    try {
      HTTPRequestInfo info(c.fields);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  const HTTPRequestInfo info({.method = "GET", .host = Json::parse(R"({"kova9": "https://s"})")});
  EXPECT_EQ(std::get<OriginMap>(info.host()).at(ZEPRAEnv::SANDBOX), "https://s");
}

}  // namespace
}  // namespace zepra::common
