// The client-policy and sign-in calls against the fake platform: what goes on
// the wire and how answers are read.
#include <cstdio>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/config/deployment_settings.hpp"
#include "common/util/http_request/qzt.hpp"
#include "common/util/http_request/sign_in.hpp"
#include "common/util/http_request/zepra_auth.hpp"
#include "http_test_fixture.hpp"
#include "support/sign_in_fixture.hpp"

namespace zepra::common {
namespace {

using Json = nlohmann::ordered_json;
using test::ScriptedResponse;

constexpr const char* POLICY_PATH = "/qzt/v2/client/policy/total";
constexpr const char* SIGN_IN_PATH = "/sign/v2.1/pc/signin";
constexpr const char* REFRESH_PATH = "/sign/v2.0/pc/refresh";
constexpr const char* SIGN_OUT_PATH = "/sign/v1.0/user/signout";

// The policy record passed to the sign-in and refresh calls; its fields reappear under "qzt_info"
// in the request bodies.
QZTInfo sample_policy() { return QZTInfo(true, "KR", "GENERAL", "Asia/Seoul", 540, "ko"); }

// A JWT-shaped token whose payload holds "expire_time".
std::string jwt(std::int64_t expire_ms) {
  const std::string payload = R"({"expire_time":)" + std::to_string(expire_ms) + "}";
  // Room for the Base64 text plus the terminating NUL that EVP_EncodeBlock writes. With a 13-digit
  // time the payload has 29 bytes, which encode to 40 characters and take 41 bytes here. A longer
  // payload needs a larger buffer.
  std::string encoded(64, '\0');
  // The return value counts the characters without the NUL, so the resize cuts the string to the
  // encoded text. The padding is stripped next, because the parts of a JWT carry none.
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()),
      reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()))));
  while (encoded.back() == '=') encoded.pop_back();
  return "eyJhbGciOiJub25lIn0." + encoded + ".c2ln";
}

Json member_json() {
  Json member = Json::object();
  // Taking the keys from MemberInfo::KEYS keeps the record complete when that list changes. Each
  // value is derived from its key, for example "age" gives "age-v".
  for (const auto key : MemberInfo::KEYS) member[std::string(key)] = std::string(key) + "-v";
  // Replaces the text "member_no-v" set by the loop, as the record reads this member as a number.
  member["member_no"] = 42;
  return member;
}

// A complete, acceptable sign-in value. The tests for unusable answers start from it and change
// one thing at a time, so it has to stay valid for their error texts to point at that change.
Json sign_in_value() {
  return Json{{"access_token", jwt(1700000000000)},
              {"refresh_token", "refresh-1"},
              {"expires_in", 3600000},
              {"expire_in", 3600},
              {"member", member_json()},
              {"user", {{"service_id", "Launcher"}, {"user_id", "dev@example.com"}}},
              {"transaction_id", "tx-1"}};
}

// Wraps a value in the code, message and value keys that the sign-in calls read; the client-policy
// service uses other keys and has its own helper in its test.
std::string answer(const Json& value, int code = 0) {
  return Json{{"code", code}, {"message", "m"}, {"value", value}}.dump();
}

class SignInCallsTest : public test::HttpTest {
 protected:
  // Points the calls at the local server before any test body runs, since the calls take only an
  // environment and look the rest up in the settings.
  SignInCallsTest() { use_deployment_settings(test::fake_platform_settings(server_)); }

  // Returns the parsed body of the one request expected on the path. EXPECT_EQ does not stop the
  // test, so the empty case is handled here and gives a JSON null instead of reading the front of
  // an empty vector.
  Json only_body(const std::string& path) {
    const auto requests = server_.requests_for(path);
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Json() : Json::parse(requests.front().body);
  }

  // A sign-in with fixed, valid arguments, for tests that vary only the server's answer. Script
  // the answer before calling it.
  ServiceResult<SignInInfo> sign_in_kv() {
    return http_pc_sign_in(
        ZEPRAEnv::DEV, MaskedStr("client"), "Launcher",
        {ProviderCD::KV, std::make_shared<ProviderDataKV>("dev@example.com", MaskedStr("pw"))},
        sample_policy(), "caller-1");
  }
};

TEST_F(SignInCallsTest, ClientPolicyQueryAndRecordOfTheService) {
  // Answers the requests itself, so nothing is scripted here; the empty braces mean that it knows
  // no accounts, which a policy query does not need.
  test::FakeSignInService service(server_, test::test_sign_in_service_options({}));
  const auto [status, code, record] =
      http_qzt_get_client_policy(ZEPRAEnv::QA, "zepranet", "ko", "KR");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(record.has_value());
  // Comparing the dumped text also checks the order of the keys and that there are no others.
  EXPECT_EQ(record->to_json().dump(),
            R"({"is_default":true,"nation":"KR","regulation":"GENERAL","timezone":"Asia/Seoul",)"
            R"("utc_offset":540,"lang":"ko","coverages":[]})");
  const auto requests = server_.requests_for(POLICY_PATH);
  ASSERT_EQ(requests.size(), 1u);
  // The call above leaves out its last argument, which goes out as False; booleans are written
  // with a capital letter in the query.
  EXPECT_EQ(requests[0].query,
            "policy_grp=zepranet&client_lang=ko&device_nation=KR&include_coverages=False");
}

TEST_F(SignInCallsTest, ClientPolicyAnswers) {
  // utc_offset is a text here, unlike the number in sample_policy(), to show that the record keeps
  // the type it was given. The braces around "a" and "b" make a JSON array, because their elements
  // are not key-value pairs.
  const Json full = {{"is_default", false},    {"nation", "KR"},      {"regulation", "R1"},
                     {"timezone", "UTC"},      {"utc_offset", "540"}, {"lang", "ko"},
                     {"coverages", {"a", "b"}}};
  Json without_lang = full;
  without_lang.erase("lang");
  Json without_coverages = full;
  without_coverages.erase("coverages");
  // `record` and `error_line` are independent: both can be empty, as when the answer holds nothing
  // to read but is not malformed either.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::int64_t> code;
    std::optional<std::string> record;  // serialised
    std::optional<std::string> error_line;
  };
  // This service names its keys res_code, res_message and res_data, so a body built with answer()
  // yields no code at all, as one of the rows checks.
  auto body = [](const Json& data, int code = 0) {
    return Json{{"res_code", code}, {"res_message", "ok"}, {"res_data", data}}.dump();
  };
  // An empty map means no record and no error, whereas a map lacking a required key is an error;
  // "coverages" alone may be missing and becomes an empty list. A non-zero code does not keep the
  // record from being read, but status 503 does, and then the code stays empty as well.
  const std::vector<Case> cases = {
      {"complete, utc_offset kept as text", 200, body(full), 0, full.dump(), std::nullopt},
      {"no coverages", 200, body(without_coverages), 0,
       R"({"is_default":false,"nation":"KR","regulation":"R1","timezone":"UTC",)"
       R"("utc_offset":"540","lang":"ko","coverages":[]})",
       std::nullopt},
      {"empty res_data", 200, body(Json::object()), 0, std::nullopt, std::nullopt},
      {"no lang", 200, body(without_lang), 0, std::nullopt,
       R"(Failed to get QZT client policy: invalid response body format (KeyError: missing member "lang"))"},
      {"a list", 200, body(Json::array({1})), 0, std::nullopt,
       "Failed to get QZT client policy: invalid response body format (TypeError: a map is "
       "expected but list is given)"},
      {"a text", 200, body("x"), 0, std::nullopt,
       "Failed to get QZT client policy: invalid response body format (TypeError: a map is "
       "expected but str is given)"},
      {"refused, record still read", 200, body(full, 7), 7, full.dump(), std::nullopt},
      {"sign-in keys are not this service's", 200, answer(full), std::nullopt, std::nullopt,
       std::nullopt},
      {"busy", 503, body(full), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew for each row, so the request that follows gets this row's status and body.
    server_.script("GET", POLICY_PATH, ScriptedResponse{.status = c.status, .body = c.body});
    log_.clear();
    const auto [status, code, record] =
        http_qzt_get_client_policy(ZEPRAEnv::DEV, "zepranet", "ko", "KR", true);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(code, c.code);
    // The record is turned into text first, so that a missing record and a differing one are both
    // caught by one comparison of optionals.
    EXPECT_EQ(record ? std::optional(record->to_json().dump()) : std::nullopt, c.record);
    const auto errors = log_.messages_at(log::LEVEL_ERROR);
    if (c.error_line) {
      EXPECT_EQ(errors, std::vector<std::string>{*c.error_line});
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
  // The loop passes true for the last argument, the counterpart of the False checked in the test
  // before.
  EXPECT_EQ(server_.requests_for(POLICY_PATH).back().params.find("include_coverages")->second,
            "True");
}

TEST(ProviderInfoTest, RecordKindMustMatchTheCode) {
  const auto kv = std::make_shared<ProviderDataKV>("u", MaskedStr("p"));
  const auto token = std::make_shared<ProviderDataToken>(MaskedStr("t"));
  const auto tw = std::make_shared<ProviderDataTW>(MaskedStr("t"), MaskedStr("s"));
  const auto jbx = std::make_shared<ProviderDataJBX>(MaskedStr("1"));
  const auto qr = std::make_shared<ProviderDataQR>(MaskedStr("q"));
  const auto rt = std::make_shared<ProviderDataRT>(MaskedStr("r"));
  const auto line = std::make_shared<ProviderDataLine>(MaskedStr("t"), MaskedStr("c"));
  // The order counts: the table below refers to these records by position, so a new kind belongs
  // at the end.
  const std::vector<std::shared_ptr<const ProviderData>> records = {kv, token, tw,  jbx,
                                                                    qr, rt,    line};
  // The one record kind each code takes, as an index into `records`.
  const std::vector<std::pair<ProviderCD, std::size_t>> table = {
      {ProviderCD::KV, 0},    {ProviderCD::FB, 1},    {ProviderCD::GP, 1},
      {ProviderCD::NAVER, 1}, {ProviderCD::TW_V2, 1}, {ProviderCD::APPLE, 1},
      {ProviderCD::TW_V1, 2}, {ProviderCD::JBX, 3},   {ProviderCD::QR, 4},
      {ProviderCD::RT, 5},    {ProviderCD::LINE, 6}};
  // Tries each of the 11 codes with all 7 records, 77 pairs in total, so a code that accepts a
  // second kind fails as surely as one that refuses its own.
  for (const auto& [code, expected] : table) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(std::string(name_of(code)) + " with record " + std::to_string(i));
      EXPECT_EQ(is_valid_provider_info({code, records[i]}), i == expected);
    }
    EXPECT_FALSE(is_valid_provider_info({code, nullptr}));
  }
  // A number that is no code in the table is refused even with a real record attached, instead of
  // passing through a default case.
  EXPECT_FALSE(is_valid_provider_info({static_cast<ProviderCD>(99), kv}));
  // Both codes share one wire text, so "TW" alone does not tell them apart; the shape of the
  // provider data does.
  EXPECT_EQ(wire_text(ProviderCD::TW_V1), "TW");
  EXPECT_EQ(wire_text(ProviderCD::TW_V2), "TW");
  // The argument true asks for the masked form; the request bodies checked further down carry the
  // clear password.
  EXPECT_EQ(kv->to_request_value().to_json(true).dump(),
            R"({"user_id":"u","password":"********"})");
}

TEST_F(SignInCallsTest, InvalidProviderInfoSendsNothing) {
  try {
    http_pc_sign_in(ZEPRAEnv::DEV, MaskedStr("client"), "Launcher",
                    {ProviderCD::KV, std::make_shared<ProviderDataToken>(MaskedStr("t"))},
                    sample_policy(), "caller-1");
    // Reached only when nothing was thrown; without it a call that accepts the wrong record would
    // pass unnoticed.
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid provider info");
  }
  // Shows that the check comes before sending, so a mismatched code and record never reach the
  // wire.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SignInCallsTest, BothTwitterKindsSendTheSameWireText) {
  server_.script("POST", SIGN_IN_PATH, ScriptedResponse{.body = answer(sign_in_value())});
  // TW_V1 goes with a token and its secret, TW_V2 with a single token; each pair has to be valid,
  // or the call throws before sending.
  for (const ProviderInfo& info :
       {ProviderInfo{ProviderCD::TW_V1,
                     std::make_shared<ProviderDataTW>(MaskedStr("ot"), MaskedStr("os"))},
        ProviderInfo{ProviderCD::TW_V2, std::make_shared<ProviderDataToken>(MaskedStr("tk"))}}) {
    const auto [status, code, record] =
        http_pc_sign_in(ZEPRAEnv::DEV, MaskedStr("client"), "Launcher", info, sample_policy(), "c");
    EXPECT_TRUE(record.has_value());
  }
  const auto requests = server_.requests_for(SIGN_IN_PATH);
  ASSERT_EQ(requests.size(), 2u);
  // The calls run one after another, so request 0 is the TW_V1 one and request 1 the TW_V2 one.
  EXPECT_EQ(Json::parse(requests[0].body).at("provider_cd"), "TW");
  EXPECT_EQ(Json::parse(requests[0].body).at("provider_data").dump(),
            R"({"oauth_token":"ot","oauth_token_secret":"os"})");
  EXPECT_EQ(Json::parse(requests[1].body).at("provider_cd"), "TW");
}

TEST_F(SignInCallsTest, SignInRequestAndRecord) {
  server_.script("POST", SIGN_IN_PATH, ScriptedResponse{.body = answer(sign_in_value())});
  const auto [status, code, record] = sign_in_kv();
  ASSERT_TRUE(record.has_value());
  // jwt() gives the same text for the same time, so it can be rebuilt for the comparison. The
  // payload counts milliseconds: 1700000000000 there is the instant 1700000000 in seconds below.
  EXPECT_EQ(record->access_token()->value(), jwt(1700000000000));
  // The token's own expiry comes from its payload.
  EXPECT_EQ(record->access_token()->expired_at(), instant_from_unix_seconds(1700000000));
  EXPECT_EQ(record->refresh_token()->value(), "refresh-1");
  // expires_in and expire_in are two separate members of the answer, one letter apart; different
  // numbers are used so that a mix-up shows.
  EXPECT_EQ(record->expires_in(), 3600000);
  EXPECT_EQ(record->expire_in(), 3600);
  EXPECT_EQ(record->member().member_no(), 42);
  EXPECT_EQ(record->user().user_id(), "dev@example.com");
  EXPECT_EQ(record->transaction_id(), "tx-1");

  const auto request = server_.requests_for(SIGN_IN_PATH).at(0);
  EXPECT_EQ(request.header("Caller-ID"), "caller-1");
  // Compared as text instead of parsed JSON, which also fixes the key order and the spaces after
  // commas and colons. The client id and the password must appear in clear, not as the mask that
  // logs get.
  EXPECT_EQ(request.body,
            R"({"client_id": "client", "service_id": "Launcher", "provider_cd": "KV", )"
            R"("provider_data": {"user_id": "dev@example.com", "password": "pw"}, )"
            R"("qzt_info": {"is_default": true, "nation": "KR", "regulation": "GENERAL", )"
            R"("timezone": "Asia/Seoul", "utc_offset": 540, "lang": "ko", "coverages": []}})");
}

TEST_F(SignInCallsTest, UnusableSignInAnswersGiveNoRecord) {
  // Applies a change to a fresh copy of the good value, so no row is affected by another.
  auto with = [](const std::function<void(Json&)>& change) {
    Json value = sign_in_value();
    change(value);
    return value;
  };
  struct Case {
    const char* name;
    Json value;
    std::string error;  // after "invalid response body format ("
  };
  // The member and user maps must have exactly the known keys, so an extra one is refused just
  // like a missing one, and the error gives its dotted path. Types are checked without conversion:
  // "3600" is no number. 1e300 is a number and passes that check, but fails the one for range.
  const std::vector<Case> cases = {
      {"twenty member keys", with([](Json& v) { v["member"]["extra"] = 1; }),
       R"(KeyError: unexpected member "member.extra")"},
      {"a member key missing", with([](Json& v) { v["member"].erase("age"); }),
       R"(KeyError: missing member "member.age")"},
      {"no expire_in", with([](Json& v) { v.erase("expire_in"); }),
       R"(KeyError: missing member "expire_in")"},
      {"numeric access token", with([](Json& v) { v["access_token"] = 12345; }),
       R"(TypeError: "access_token" must be str but int is given)"},
      {"access token with a line break", with([](Json& v) { v["access_token"] = "a\r\nb"; }),
       R"(ValueError: "access_token" is not a text of printable ASCII characters)"},
      {"access token not ASCII", with([](Json& v) { v["access_token"] = "t\xc3\xa9"; }),
       R"(ValueError: "access_token" is not a text of printable ASCII characters)"},
      {"expires_in a text", with([](Json& v) { v["expires_in"] = "3600"; }),
       R"(TypeError: "expires_in" must be a number but str is given)"},
      {"expires_in beyond any instant", with([](Json& v) { v["expires_in"] = 1e300; }),
       R"(ValueError: "expires_in" is out of range)"},
      {"user with a third key", with([](Json& v) { v["user"]["x"] = 1; }),
       R"(KeyError: unexpected member "user.x")"},
      {"a list", Json::array({1}), "TypeError: a map is expected but list is given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("POST", SIGN_IN_PATH, ScriptedResponse{.body = answer(c.value)});
    log_.clear();
    const auto [status, code, record] = sign_in_kv();
    // Status and code are still handed back when the value is unusable, so a caller has to look at
    // the record itself and cannot rely on code 0.
    EXPECT_EQ(status, 200);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(record.has_value());
    // The vector holds a single line, so one bad member must lead to exactly one error.
    EXPECT_EQ(log_.messages_at(log::LEVEL_ERROR),
              std::vector<std::string>{"Failed to sign in (PC): invalid response body format (" +
                                       c.error + ")"});
  }
  // A refused sign-in: the code, no record, no error line.
  server_.script("POST", SIGN_IN_PATH, ScriptedResponse{.body = answer(nullptr, 40004)});
  log_.clear();
  // The value is null here, which would be malformed next to code 0; with a non-zero code it is
  // not reported as such.
  const auto [status, code, record] = sign_in_kv();
  EXPECT_EQ(code, 40004);
  EXPECT_FALSE(record.has_value());
  EXPECT_TRUE(log_.messages_at(log::LEVEL_ERROR).empty());
}

TEST_F(SignInCallsTest, RefreshAndSignOutRequests) {
  server_.script("POST", REFRESH_PATH, ScriptedResponse{.body = answer(sign_in_value())});
  const auto refreshed =
      http_pc_refresh_token(ZEPRAEnv::DEV, MaskedStr("client"), "Portal Web",
                            ZEPRAUserRefreshToken("refresh-0"), sample_policy(), "caller-1");
  // The result is read by position: 0 is the status, 1 the code and 2 the record.
  EXPECT_TRUE(std::get<2>(refreshed).has_value());
  const Json body = only_body(REFRESH_PATH);
  EXPECT_EQ(body.at("service_id"), "Portal Web");
  EXPECT_EQ(body.at("refresh_token"), "refresh-0");
  EXPECT_TRUE(body.at("qzt_info").is_object());

  // The value is a text that could not be read as a sign-in record; sign-out returns just status
  // and code and must not stumble over it.
  server_.script("POST", SIGN_OUT_PATH,
                 ScriptedResponse{.body = R"({"code": 0, "message": "ok", "value": "ignored"})"});
  const auto [status, code] =
      http_user_sign_out(ZEPRAEnv::DEV, ZEPRAUserAccessToken("at-1"), "tx-1", SessionType::CURRENT);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(code, 0);
  // The access token and the transaction id travel in headers, so the body is left with the
  // session type alone.
  const auto request = server_.requests_for(SIGN_OUT_PATH).at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer at-1");
  EXPECT_EQ(request.header("transaction-id"), "tx-1");
  EXPECT_EQ(request.body, R"({"session_type": "CURRENT"})");
}

// The launcher form of passwords, checked against the openssl command over the
// CP949 bytes of the password.
std::string openssl_ecb_hex([[maybe_unused]] const std::string& utf8_password,
                            [[maybe_unused]] const std::string& key_hex) {
#if defined(_WIN32)
  return {};
#else
  test::TempDir dir;
  const auto plain = dir.write("password.txt", utf8_password);
  const std::string command = "iconv -f UTF-8 -t CP949 '" + plain.string() +
                              "' | openssl enc -aes-128-ecb -K " + key_hex +
                              " | od -An -v -tx1 | tr -d ' \\n' | tr a-f A-F";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  return out;
#endif
}

TEST_F(SignInCallsTest, LauncherPasswordFormMatchesOpenssl) {
#if defined(_WIN32)
  GTEST_SKIP() << "checked against the build machine's iconv and openssl commands, which are "
                  "no Windows programs";
#endif
  test::FakeSignInService service(
      server_, test::test_sign_in_service_options({{"ascii@example.com", "abcdefghij"},
                                                   {"korean@example.com", "비밀번호한글입니다7"}}));
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"ascii@example.com", "abcdefghij"}, {"korean@example.com", "비밀번호한글입니다7"}}) {
    SCOPED_TRACE(user);
    server_.clear_requests();
    for (const ZEPRAEnv env : {ZEPRAEnv::QA, ZEPRAEnv::LIVE}) {
      const std::string key = test::test_sign_in_clients(env).launcher_password_key;
      const std::string expected = openssl_ecb_hex(password, key);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(launcher_password_form(MaskedStr(password), MaskedStr(key)).value(), expected);

      const auto [status, code, record] =
          http_pc_sign_in_launcher(env, user, MaskedStr(password), sample_policy(), "caller");
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(record.has_value());
      const Json body = Json::parse(server_.requests_for(SIGN_IN_PATH).back().body);
      EXPECT_EQ(body.at("provider_data").at("password"), expected);
      EXPECT_EQ(body.at("client_id"), test::test_sign_in_clients(env).launcher_client_id);
      EXPECT_EQ(body.at("service_id"), "Launcher");
    }
    EXPECT_EQ(
        openssl_ecb_hex(password, test::test_sign_in_clients(ZEPRAEnv::QA).launcher_password_key)
            .size(),
        user.starts_with("ascii") ? 32u : 64u);
  }
  // A wrong password is refused by the service with a non-zero code.
  const auto [status, code, record] = http_pc_sign_in_launcher(
      ZEPRAEnv::QA, "ascii@example.com", MaskedStr("abcdefghiJ"), sample_policy(), "caller");
  EXPECT_EQ(code, test::SIGN_IN_CODE_WRONG_CREDENTIALS);
  EXPECT_FALSE(record.has_value());
}

TEST_F(SignInCallsTest, WebVariantSendsThePasswordItself) {
  test::FakeSignInService service(
      server_, test::test_sign_in_service_options({{"web@example.com", "plain-pass"}}));
  const auto [status, code, record] = http_pc_sign_in_web(
      ZEPRAEnv::SANDBOX, "web@example.com", MaskedStr("plain-pass"), sample_policy(), "caller");
  EXPECT_EQ(code, 0);
  // Must stop the test on failure, since the refresh further down dereferences the record.
  ASSERT_TRUE(record.has_value());
  const Json body = only_body(SIGN_IN_PATH);
  // Unlike the launcher variant, the password goes into the body as typed, not as encrypted hex
  // text.
  EXPECT_EQ(body.at("provider_data").at("password"), "plain-pass");
  EXPECT_EQ(body.at("service_id"), "Portal Web");
  EXPECT_EQ(body.at("client_id"), test::test_sign_in_clients(ZEPRAEnv::SANDBOX).web_client_id);

  // Uses the refresh token that the service issued in the sign-in above, so the two steps cannot
  // change places.
  const auto refreshed = http_pc_refresh_token_web(ZEPRAEnv::SANDBOX, *record->refresh_token(),
                                                   sample_policy(), "caller");
  EXPECT_EQ(std::get<1>(refreshed), 0);
  EXPECT_TRUE(std::get<2>(refreshed).has_value());
}

TEST_F(SignInCallsTest, MissingSignInSettingsFailBeforeAnyRequest) {
  // Replaces the settings made by the fixture with ones that lack the sign-in part, while the
  // server address is still there.
  use_deployment_settings(test::fake_platform_settings(server_, /*with_sign_in=*/false));
  // Kept as functions so that each call runs inside the try block of the loop, not while the list
  // is built.
  const std::vector<std::function<void()>> calls = {
      [] { http_pc_sign_in_launcher(ZEPRAEnv::QA, "u", MaskedStr("p"), sample_policy(), "c"); },
      [] {
        http_pc_refresh_token_launcher(ZEPRAEnv::QA, ZEPRAUserRefreshToken("r"), sample_policy(),
                                       "c");
      },
      [] { http_pc_sign_in_web(ZEPRAEnv::QA, "u", MaskedStr("p"), sample_policy(), "c"); },
  };
  // Matches `calls` by position. The launcher sign-in also needs a password key, but the client id
  // is the item reported, which shows that it is looked up first.
  const std::vector<std::string> items = {
      "sign_in.launcher_client_id.QA", "sign_in.launcher_client_id.QA", "sign_in.web_client_id.QA"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      // Unlike FAIL, this does not leave the test, so the remaining calls are still tried.
      ADD_FAILURE() << "no error";
    } catch (const DeploymentSettingsError& error) {
      EXPECT_EQ(
          std::string(error.what()),
          "Deployment settings fake-platform-deployment.json: missing item \"" + items[i] + "\"");
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zepra::common
