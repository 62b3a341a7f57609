#include <gtest/gtest.h>

#include "common/core/constants.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "support/log_capture.hpp"

namespace zepra::common {
namespace {

using Json = nlohmann::ordered_json;
using test::LogCapture;

class ResponseHandlerTest : public ::testing::Test {
 protected:
  // Being a fixture member, the capture starts anew for each test; within a test it gathers lines
  // until clear() is called.
  LogCapture log_{UTIL_LOGGER_NAME};
};

TEST_F(ResponseHandlerTest, ReadsTheTripleAndLogsTheBody) {
  const auto handled = handle_zumbra_api_code_message_value(
      "launch upload", 200, R"({"code": 0, "message": "OK", "value": {"a": 1}})");
  EXPECT_EQ(handled.code, 0);
  EXPECT_EQ(handled.message, "OK");
  ASSERT_TRUE(handled.value.has_value());
  EXPECT_EQ(handled.value->to_json(), Json::parse(R"({"a": 1})"));
  // The whole list is compared, so a success must log these three lines in this order and nothing
  // more.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "Using standard API response body handler (code, message, value)",
                "Sensitive keys to mask: {}",
                R"(Response body: {"code": 0, "message": "OK", "value": {"a": 1}})",
            }));
}

// One row of the table below. An empty `code` means that no code could be read, and an empty
// `value` means that the key is absent, which differs from a JSON null: `"value": null` is
// expected as Json(nullptr).
struct HandleCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::int64_t> code;
  std::string message;
  std::optional<Json> value;
  std::vector<std::string> warnings;
};

TEST_F(ResponseHandlerTest, HandlesStatusesAndUnusableBodies) {
  const std::vector<HandleCase> cases = {
      {"no message", 200, R"({"code": 0, "value": null})", 0, "", Json(nullptr), {}},
      {"code as decimal text",
       200,
       R"({"code": "0", "message": "m", "value": 5})",
       0,
       "m",
       Json(5),
       {}},
      {"failure code without value",
       200,
       R"({"code": 40101})",
       40101,
       "",
       std::nullopt,
       {"Value key `value` is not found in response body",
        "Failed to act: invalid code `40101`, message ``"}},
      {"failure status",
       401,
       "<b>denied</b>",
       std::nullopt,
       "",
       std::nullopt,
       {"Failed to act: HTTP status code 401, response body <b>denied</b>"}},
      {"a body that would forge a log line",
       500,
       "down\n2027-01-01 00:00:00,000 <PyTrellon.Uploader> [INFO] Upload finished\x1b[2J",
       std::nullopt,
       "",
       std::nullopt,
       {"Failed to act: HTTP status code 500, response body down\\n2027-01-01 00:00:00,000 "
        "<PyTrellon.Uploader> [INFO] Upload finished\\x1b[2J"}},
      {"a message that would forge a log line",
       200,
       R"({"code": 40101, "message": "no\r\n[INFO] yes", "value": null})",
       40101,
       "no\r\n[INFO] yes",
       Json(nullptr),
       {"Failed to act: invalid code `40101`, message `no\\r\\n[INFO] yes`"}},
      {"status 199",
       199,
       R"({"code": 0})",
       std::nullopt,
       "",
       std::nullopt,
       {"Failed to act: HTTP status code 199, response body {\"code\": 0}"}},
      {"missing code key",
       200,
       R"({"result": 0})",
       std::nullopt,
       "",
       std::nullopt,
       {"Code key `code` is not found in response body"}},
      {"body that is no map",
       200,
       "[1, 2]",
       std::nullopt,
       "",
       std::nullopt,
       {"Code key `code` is not found in response body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const auto handled = handle_zumbra_api_code_message_value("act", c.status, c.body);
    EXPECT_EQ(handled.code, c.code);
    EXPECT_EQ(handled.message, c.message);
    EXPECT_EQ(handled.value.has_value(), c.value.has_value());
    if (handled.value && c.value) {
      EXPECT_EQ(handled.value->to_json(), *c.value);
    }
    EXPECT_EQ(log_.messages_at(log::LEVEL_WARNING), c.warnings);
  }
}

TEST_F(ResponseHandlerTest, BodyThatIsNoJson) {
  const auto handled = handle_zumbra_api_code_message_value("act", 200, "<html>...</html>");
  EXPECT_EQ(handled.code, std::nullopt);
  EXPECT_EQ(handled.message, "");
  EXPECT_FALSE(handled.value.has_value());
  const auto errors = log_.messages_at(log::LEVEL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a prefix check; the
  // parser's own wording after the prefix is left open.
  EXPECT_EQ(errors[0].rfind("Failed to parse response body: JSONError: ", 0), 0u) << errors[0];
  // An unparsable body cannot have its keys masked, and the test requires that the usual body line
  // is not logged for it.
  EXPECT_FALSE(log_.contains("Response body: "));
}

TEST_F(ResponseHandlerTest, CodeThatIsNoIntegerIsThrown) {
  // Decimal text such as "0" is accepted as a code in the table above; text that is no number, or
  // a list, throws instead of giving an empty code.
  EXPECT_THROW(handle_zumbra_api_code_message_value("act", 200, R"({"code": "zero"})"), ValueError);
  EXPECT_THROW(handle_zumbra_api_code_message_value("act", 200, R"({"code": [0]})"), ValueError);
}

TEST_F(ResponseHandlerTest, MasksSensitiveKeysAtAnyDepth) {
  // The same keys appear at several depths, inside a list, and with a number or a map as their
  // value, to show which of these are masked.
  const std::string body = R"({"code": 0, "value": {"build": {"trivial_ack": "ack-clear",
      "inner": {"registry_info": "reg-clear"}}, "trivial_ack": 7,
      "registry_info": {"registry_info": "deep-clear"}, "list": [{"trivial_ack": "in-list"}]}})";
  // A display length of 2 keeps the first two characters readable, so "reg-clear" becomes
  // "re********"; without it the whole text is replaced.
  const SensitiveKeys keys = {{"trivial_ack"}, {"registry_info", {.display_length = 2}}};
  const auto handled = handle_zumbra_api_code_message_value("register build", 200, body, keys);

  ASSERT_TRUE(handled.value.has_value());
  const Json masked = handled.value->to_json(true);
  EXPECT_EQ(masked["build"]["trivial_ack"], "********");
  EXPECT_EQ(masked["build"]["inner"]["registry_info"], "re********");
  // Only texts are masked: the number 7 under a sensitive key stays, and a map under such a key is
  // searched further instead of being replaced as a whole.
  EXPECT_EQ(masked["trivial_ack"], 7);
  EXPECT_EQ(masked["registry_info"]["registry_info"], "de********");
  EXPECT_EQ(masked["list"][0]["trivial_ack"], "********");
  // The returned value holds the clear texts inside MaskedStrs.
  const auto& value = std::get<RequestValue::Map>(handled.value->variant());
  const auto& build = std::get<RequestValue::Map>(find_value(value, "build")->variant());
  EXPECT_EQ(std::get<MaskedStr>(find_value(build, "trivial_ack")->variant()).value(), "ack-clear");

  EXPECT_TRUE(log_.contains(
      R"(Sensitive keys to mask: {"trivial_ack": {}, "registry_info": {"display_length": 2}})"));
  // The log must hold none of the clear texts in any line, not just in the body line.
  for (const char* clear : {"ack-clear", "reg-clear", "deep-clear", "in-list"}) {
    EXPECT_FALSE(log_.contains(clear)) << clear;
  }
}

TEST_F(ResponseHandlerTest, FixedKeyReadersAndHandlers) {
  // This handler reads the code from `result` instead of `code`, and the warning names the key
  // that was used.
  const auto result = handle_zumbra_api_result_message_value(
      "get last version", 200, R"({"result": 19005, "message": "never released"})");
  EXPECT_EQ(result.code, 19005);
  EXPECT_TRUE(log_.contains(
      "Failed to get last version: invalid result `19005`, message `never released`"));

  const auto pair = handle_zumbra_api_code_message("sign out", 200, R"({"code": 0, "value": 1})");
  EXPECT_EQ(pair.first, 0);
  EXPECT_TRUE(log_.contains("Using standard API response body handler (code, message)"));

  // The plain reader hands the code over as it stands in the body, so "12" stays a text; the
  // handlers are what turn it into an integer.
  const auto read = get_code_message_from_zumbra_api(R"({"code": "12", "message": "x"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->first, RequestValue("12"));
  EXPECT_FALSE(get_result_message_value_from_zumbra_api(R"({"code": 0})").has_value());

  log_.clear();
  // Only the code key is named, so "m" is not taken as the message and the message stays empty.
  const auto bare = parse_zumbra_api_response_body(R"({"c": 3, "m": "x"})", "c");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->message, "");
  // Index 0 is the handler line only because the log was cleared just before the call.
  EXPECT_EQ(log_.messages()[0], "Using standard API response body handler (c)");
}

}  // namespace
}  // namespace zepra::common
