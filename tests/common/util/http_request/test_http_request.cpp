#include <gtest/gtest.h>

#include "common/util/http_request/http_request.hpp"
#include "http_test_fixture.hpp"
#include "platform/codepage.hpp"

namespace zepra::test {
namespace {

using common::HTTPRequestInfo;
using common::make_http_request;
using common::MaskedStr;
using common::OriginMap;
using common::ZEPRAEnv;
using Json = nlohmann::ordered_json;

class HttpRequestTest : public HttpTest {};

TEST_F(HttpRequestTest, SendsJsonBodyHeadersAndQueryAndLogsThemMasked) {
  server_.script("POST", "/studio/v1/games/1234/builds",
                 ScriptedResponse{.body = R"({"code": 0})"});
  // Placeholders may be a whole value, as in "{z}", or part of one, as in "Bearer {access_token}".
  // Literals such as the count 2 pass through with their JSON type.
  const HTTPRequestInfo contract({
      .method = "POST",
      .host = server_.origin(),
      .path = "/studio/v1/games/{game_id}/builds",
      .params = Json{{"z_last", "{z}"}, {"a first", "{a}"}, {"flag", "{flag}"}},
      .headers = Json{{"Authorization", "Bearer {access_token}"},
                      {"Caller-ID", "{caller_id}"},
                      {"Content-Type", "application/json"}},
      .body = Json{{"name", "{name}"}, {"secret", "{secret}"}, {"count", 2}},
  });
  const auto response = make_http_request(
      contract, {.path_variable_map = common::TokenValueMap{{"game_id", "1234"}},
                 .param_map = common::TokenValueMap{{"z", "x&y"}, {"a", "b c"}, {"flag", true}},
                 .header_map = common::TokenValueMap{{"access_token", MaskedStr("tok-123456789")},
                                                     {"caller_id", "cid"}},
                 .body_map = common::TokenValueMap{{"name", "B\xC3\xA9ta \xED\x95\x9C"},
                                                   {"secret", MaskedStr("pw")}}});

  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.text, R"({"code": 0})");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& wire = requests[0];
  // Parameters go out in the contract's order, not sorted, which relies on the ordered JSON type.
  // Keys and values are form-encoded: "x&y" becomes x%26y, spaces become + and the boolean true is
  // spelled True, while the log keeps the JSON form true.
  EXPECT_EQ(wire.query, "z_last=x%26y&a+first=b+c&flag=True");
  EXPECT_EQ(wire.header("Authorization"), "Bearer tok-123456789");
  EXPECT_EQ(wire.header("Caller-ID"), "cid");
  EXPECT_EQ(wire.body, R"({"name": "B\u00e9ta \ud55c", "secret": "pw", "count": 2})");

  const std::string url = server_.origin() + "/studio/v1/games/1234/builds";
  // Only the filled-in secret is masked, so "Bearer " stays readable in front of the asterisks.
  // The mask is eight characters for both the 13-character token and the two-character password,
  // so it does not reveal a length.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "Making HTTP request: [POST] " + url,
                R"(  * Request parameters: {"z_last": "x&y", "a first": "b c", "flag": true})",
                R"(  * Request headers: {"Authorization": "Bearer ********", "Caller-ID": "cid", )"
                R"("Content-Type": "application/json"})",
                "  * Request body: {\"name\": \"B\xC3\xA9ta \xED\x95\x9C\", \"secret\": "
                "\"********\", \"count\": 2}",
                "Verify server's TLS certificate: True",
                "Stream response: False",
                "Timeout: 60 seconds",
                "HTTP request succeeded: status code 200",
            }));
  EXPECT_FALSE(log_.contains("tok-123456789"));
}

TEST_F(HttpRequestTest, SendsMapBodyAsFormFieldsAndTextBodyAsIs) {
  server_.script("POST", "/form", ScriptedResponse{.body = "{}"});
  // The content type picks the body encoding, and its header name is matched without regard to
  // case, as the lower-case spelling here shows. The number 77 is written as text, and the literal
  // "a b&c" is escaped to a+b%26c so that its ampersand does not start a new field.
  const HTTPRequestInfo form({
      .method = "POST",
      .host = server_.origin(),
      .path = "/form",
      .headers = Json{{"content-type", "application/x-www-form-urlencoded"}},
      .body = Json{{"game_id", "{game_id}"}, {"q", "a b&c"}},
  });
  make_http_request(form, {.body_map = common::TokenValueMap{{"game_id", 77}}});
  const HTTPRequestInfo text({.method = "PUT",
                              .host = server_.origin(),
                              .path = "/form",
                              .headers = Json{{"Content-Type", "application/json; charset=utf-8"}},
                              .body = "raw {v}"});
  // The script is registered per method and path, so the POST answer above does not serve this
  // PUT.
  server_.script("PUT", "/form", ScriptedResponse{.body = "{}"});
  make_http_request(text, {.body_map = common::TokenValueMap{{"v", "\xC3\xA9"}}});

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "game_id=77&q=a+b%26c");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // A parameterised JSON content type is no exact match: the text goes as is.
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "raw \xC3\xA9");
}

TEST_F(HttpRequestTest, EmptyBodyTemplateSendsNoBody) {
  server_.script("POST", "/empty", ScriptedResponse{.body = "{}"});
  const HTTPRequestInfo contract({.method = "POST",
                                  .host = server_.origin(),
                                  .path = "/empty",
                                  .headers = Json::object(),
                                  .body = Json::object()});
  // The value for x has no placeholder to fill and must not bring a body into being. The empty
  // header and body objects also leave out their log lines, rather than logging {}.
  make_http_request(contract, {.body_map = common::TokenValueMap{{"x", "y"}}});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
  // A client may send a zero Content-Length or none at all for an empty body, so both are
  // accepted.
  EXPECT_EQ(requests[0].header("Content-Length").value_or("0"), "0");
  EXPECT_FALSE(log_.contains("Request body"));
  EXPECT_FALSE(log_.contains("Request headers"));
}

// The contract's method holds whether or not a body goes with it, and a body
// that fills to null goes as no body at all.
TEST_F(HttpRequestTest, MethodStaysWithABodyAndANullBodySendsNothing) {
  server_.script("GET", "/query", ScriptedResponse{.body = "{}"});
  server_.script("POST", "/null", ScriptedResponse{.body = "{}"});
  const Json headers = {{"Content-Type", "application/json"}};
  make_http_request(HTTPRequestInfo({.method = "GET",
                                     .host = server_.origin(),
                                     .path = "/query",
                                     .headers = headers,
                                     .body = Json{{"q", "{q}"}}}),
                    {.body_map = common::TokenValueMap{{"q", "x"}}});
  // The body template is a single placeholder and nothing else, so it takes on the JSON null
  // itself instead of becoming the text "null".
  make_http_request(HTTPRequestInfo({.method = "POST",
                                     .host = server_.origin(),
                                     .path = "/null",
                                     .headers = headers,
                                     .body = "{value}"}),
                    {.body_map = common::TokenValueMap{{"value", nullptr}}});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The test server reads no GET body; its length shows that it went out.
  EXPECT_EQ(requests[0].header("Content-Length"),
            std::to_string(std::string(R"({"q": "x"})").size()));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("Content-Length").value_or("0"), "0");
}

TEST_F(HttpRequestTest, PathVariablesAndOriginMaps) {
  server_.script("GET", "/games/1234/builds", ScriptedResponse{.body = "{}"});
  server_.script("GET", "/games/{game_id}/builds", ScriptedResponse{.body = "{}"});
  OriginMap origins;
  // The other environments get an origin that cannot resolve, so picking the wrong entry fails the
  // request instead of passing unnoticed.
  for (const auto env : common::ALL_ZEPRA_ENVS) origins[env] = "https://unused.invalid";
  origins[ZEPRAEnv::QA2] = server_.origin();
  const HTTPRequestInfo contract(
      {.method = "GET", .host = origins, .path = "/games/{game_id}/builds"});

  make_http_request(contract, {.env = ZEPRAEnv::QA2,
                               .path_variable_map = common::TokenValueMap{{"game_id", 1234}}});
  // Without a map the braces go as written (percent-encoded by the client).
  make_http_request(contract, {.env = ZEPRAEnv::QA2});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/games/1234/builds");
  // The server records the path after percent-decoding, so the braces are back in their written
  // form. The log likewise shows the URL before encoding.
  EXPECT_EQ(requests[1].path, "/games/{game_id}/builds");
  EXPECT_TRUE(
      log_.contains("Making HTTP request: [GET] " + server_.origin() + "/games/{game_id}/builds"));
}

TEST_F(HttpRequestTest, FailuresBeforeTheExchangeAreLoggedAndThrown) {
  // The map holds QA alone. That lets one contract serve three failures: no environment given, QA2
  // absent from the map, and QA found but the path left with an unfilled {id}.
  OriginMap origins{{ZEPRAEnv::QA, server_.origin()}};
  const HTTPRequestInfo by_env({.method = "GET", .host = origins, .path = "/x/{id}"});
  struct Case {
    const char* name;
    common::HTTPRequestArgs args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no environment", {}, "KeyError: No environment given"},
      {"environment the map lacks",
       {.env = ZEPRAEnv::QA2},
       "KeyError: No origin for environment QA2"},
      {"path variable without value",
       {.env = ZEPRAEnv::QA, .path_variable_map = common::TokenValueMap{{"other", 1}}},
       "KeyError: Missing path variable: id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // A path map that lacks a needed name is an error, unlike passing no map at all, which leaves
    // the braces in place.
    EXPECT_THROW(make_http_request(by_env, c.args), common::KeyError);
    const auto errors = log_.messages_at(common::log::LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
    // rest of the message free to change.
    EXPECT_EQ(errors[0].rfind(std::string("HTTP request failed: ") + c.error, 0), 0u) << errors[0];
  }
  const HTTPRequestInfo with_header(
      {.method = "GET", .host = server_.origin(), .headers = Json{{"X-Note", "{note}"}}});
  log_.clear();
  // A line break inside the value would end the header and let "X-Evil: 1" go out as a header of
  // its own, so a filled value containing one is rejected.
  EXPECT_THROW(make_http_request(with_header,
                                 {.header_map = common::TokenValueMap{{"note", "a\r\nX-Evil: 1"}}}),
               common::InvalidHeader);
  EXPECT_TRUE(log_.contains("HTTP request failed: InvalidHeader: "));
  // None of the four failures above sent anything, which shows that templates and headers are
  // checked before the request goes out.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpRequestTest, FailureStatusIsReturnedWithItsBody) {
  server_.script(
      "GET", "/busy",
      ScriptedResponse{.status = 503, .body = "try later", .content_type = "text/plain"});
  // The host may carry the path itself, with the contract's path left out.
  const HTTPRequestInfo contract({.method = "GET", .host = server_.origin() + "/busy"});
  const auto response = make_http_request(contract);
  EXPECT_EQ(response.status_code, 503);
  EXPECT_EQ(response.text, "try later");
  // The server did answer, so this is a warning with no error beside it. Callers have to look at
  // status_code, as no exception tells them of a 503.
  EXPECT_EQ(log_.messages_at(common::log::LEVEL_WARNING),
            std::vector<std::string>{"HTTP request failed: status code 503"});
  EXPECT_TRUE(log_.messages_at(common::log::LEVEL_ERROR).empty());
}

// An answer held in memory is bounded, with a failure or a success status;
// one at the bound still arrives whole.
TEST_F(HttpRequestTest, AnswerLongerThanTheBoundFails) {
  common::set_http_transport_settings(
      {.ca_bundle = shared_test_certificates().ca_cert, .max_answer_bytes = 4096});
  const HTTPRequestInfo contract({.method = "GET", .host = server_.origin() + "/long"});
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    server_.script("GET", "/long",
                   ScriptedResponse{.status = status, .body = std::string(4096, 'a')});
    EXPECT_EQ(make_http_request(contract).text->size(), 4096u);
    server_.script("GET", "/long",
                   ScriptedResponse{.status = status, .body = std::string(4097, 'a')});
    try {
      make_http_request(contract);
      ADD_FAILURE() << "an answer beyond the bound was accepted";
    } catch (const common::RequestError& error) {
      EXPECT_EQ(common::describe_error(error),
                "RequestError: The answer is longer than 4096 bytes, more than any answer of a "
                "service");
    }
  }
}

TEST_F(HttpRequestTest, DecodesDeclaredOrDetectedCharset) {
  const std::string korean =
      "{\"message\": \"안녕하세요. 이것은 한국어로 쓴 응답 본문입니다. 문자 집합은 선언되지 "
      "않았으므로 바이트에서 감지해야 합니다. 업로드가 완료되었습니다.\"}";
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"detected EUC-KR", platform::utf8_to_cp949(korean), "application/json", korean},
      {"detected UTF-8", korean, "application/json", korean},
      {"declared in mixed case", "caf\xC3\xA9", "text/plain; Charset=UTF-8", "caf\xC3\xA9"},
      {"declared Latin-1", "caf\xE9", "text/plain; charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
      {"declared unknown charset reads UTF-8", "ok \xC3\xA9", "text/plain; charset=x-none",
       "ok \xC3\xA9"},
  };
  const HTTPRequestInfo contract({.method = "GET", .host = server_.origin() + "/text"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("GET", "/text",
                   ScriptedResponse{.body = c.body, .content_type = c.content_type});
    EXPECT_EQ(make_http_request(contract).text, c.text);
  }
}

TEST_F(HttpRequestTest, TimeoutBoundsTheWaitForAnAnswer) {
  server_.script("GET", "/hang", ScriptedResponse{.hang = true});
  const HTTPRequestInfo contract({.method = "GET", .host = server_.origin() + "/hang"});
  // The server accepts the request but sends no answer, so only the one-second limit ends the
  // call. Without an explicit timeout the limit would be the 60 seconds seen in the first test's
  // log.
  EXPECT_THROW(make_http_request(contract, {.timeout = 1}), common::TimeoutError);
  EXPECT_TRUE(log_.contains("Timeout: 1 seconds"));
  const auto errors = log_.messages_at(common::log::LEVEL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("HTTP request failed: TimeoutError: ", 0), 0u) << errors[0];
}

TEST_F(HttpRequestTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
  server_.script("GET", "/final", ScriptedResponse{.body = "{}"});
  server_.script("GET", "/same", ScriptedResponse{.redirect_to = server_.origin() + "/final"});
  // This leads to the same server and port under the name localhost instead of 127.0.0.1. Hosts
  // are compared by name, so it counts as another host although the machine is the same.
  server_.script("GET", "/away",
                 ScriptedResponse{.redirect_to = server_.localhost_origin() + "/final"});
  // The order matters: the checks below take the first arrival at /final as the same-host redirect
  // and the second as the one to the other host.
  for (const char* path : {"/same", "/away"}) {
    const HTTPRequestInfo contract({.method = "GET",
                                    .host = server_.origin(),
                                    .path = path,
                                    .headers = Json{{"Authorization", "Bearer {t}"}}});
    EXPECT_EQ(make_http_request(contract,
                                {.header_map = common::TokenValueMap{{"t", MaskedStr("s3cret")}}})
                  .status_code,
              200);
  }
  const auto finals = server_.requests_for("/final");
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0].header("Authorization"), "Bearer s3cret");
  // The Host header proves that this request really followed the redirect to localhost, so the
  // missing Authorization below means it was dropped on the way and not that the wrong request was
  // looked at.
  EXPECT_EQ(finals[1].header("Host"), "localhost:" + std::to_string(server_.port()));
  EXPECT_EQ(finals[1].header("Authorization"), std::nullopt);
}

// One server setup and its expected outcome. The certificate shapes the TLS handshake, and the
// optional redirect shapes the answer given once the handshake has succeeded.
struct Refusal {
  const char* name;
  ServerCertificate certificate;
  // The path to request. When a redirect is set, it is also the route that answers with it.
  std::string path;
  std::optional<std::string> redirect;  // "%s" stands for the server's port
  bool verify;
  const char* kind;  // nullptr: accepted
};

TEST_F(HttpRequestTest, RefusesUntrustedPeersAndPlainHttp) {
  const std::vector<Refusal> cases = {
      {"self-signed certificate", ServerCertificate::UNTRUSTED, "/", {}, true, "SSLError"},
      {"certificate for another host", ServerCertificate::OTHER_HOST, "/", {}, true, "SSLError"},
      {"no verification asked", ServerCertificate::UNTRUSTED, "/", {}, false, nullptr},
      {"redirect to http", ServerCertificate::TRUSTED, "/r", "http://127.0.0.1:%s/", true,
       "InvalidSchema"},
      {"redirect loop", ServerCertificate::TRUSTED, "/r", "https://127.0.0.1:%s/r", true,
       "TooManyRedirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is fixed when a server is built, so every case starts its own and the
    // fixture's server stays idle.
    FakePlatform server(c.certificate);
    server.script("GET", "/", ScriptedResponse{.body = "{}"});
    if (c.redirect) {
      std::string target = *c.redirect;
      target.replace(target.find("%s"), 2, std::to_string(server.port()));
      server.script("GET", c.path, ScriptedResponse{.redirect_to = target});
    }
    const HTTPRequestInfo contract(
        {.method = "GET", .host = server.origin(), .path = c.path, .verify = c.verify});
    log_.clear();
    if (c.kind == nullptr) {
      EXPECT_EQ(make_http_request(contract).status_code, 200);
      // The log line shows that the untrusted certificate passed because the contract turned
      // verification off.
      EXPECT_TRUE(log_.contains("Verify server's TLS certificate: False"));
      continue;
    }
    // RequestError covers TLS, scheme and redirect failures alike, so the kind at the start of the
    // logged message is what tells them apart.
    EXPECT_THROW(make_http_request(contract), common::RequestError);
    const auto errors = log_.messages_at(common::log::LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("HTTP request failed: " + std::string(c.kind) + ": ", 0), 0u)
        << errors[0];
  }
}

TEST_F(HttpRequestTest, RefusesAPlainHttpUrl) {
  // Nothing has to listen on this port: the URL is refused for its scheme, so the error is
  // InvalidSchema and not a failed connection.
  const HTTPRequestInfo contract({.method = "GET", .host = std::string("http://127.0.0.1:9/x")});
  EXPECT_THROW(make_http_request(contract), common::InvalidSchema);
}

TEST(CallerDetailTest, IsOneVersion4UuidPerProcess) {
  const std::string& detail = common::CALLER_DETAIL();
  // The text form of a UUID is 32 hex digits and 4 hyphens. Index 14 holds the version digit, and
  // index 19 the variant digit, which is 8, 9, a or b.
  ASSERT_EQ(detail.size(), 36u);
  EXPECT_EQ(detail[14], '4');
  EXPECT_NE(std::string("89ab").find(detail[19]), std::string::npos);
  // Comparing addresses shows that both calls return the same stored object, not two equal
  // strings, so the value cannot change between requests of one process.
  EXPECT_EQ(&detail, &common::CALLER_DETAIL());
}

TEST(DumpJsonTextTest, SpacedSeparatorsAndAsciiEscapes) {
  const auto value = Json::parse(R"({"a": [1, {"b": "\u00e9\ud83d\ude00"}], "c": null})");
  EXPECT_EQ(common::dump_json_text(value, true),
            R"({"a": [1, {"b": "\u00e9\ud83d\ude00"}], "c": null})");
  EXPECT_EQ(common::dump_json_text(value, false),
            "{\"a\": [1, {\"b\": \"\xC3\xA9\xF0\x9F\x98\x80\"}], \"c\": null}");
}

}  // namespace
// A value from outside fills one path segment and cannot add or remove one.
TEST(PathSegments, ValuesArePercentEncodedWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"B000001", "B000001"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"../../sign/v1.0/user/signout", "..%2F..%2Fsign%2Fv1.0%2Fuser%2Fsignout"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\xeb\xa0\x88", "%EB%A0%88"},
      {"", ""},
  };
  for (const auto& [value, segment] : cases) {
    EXPECT_EQ(common::percent_encode_path_segment(value), segment) << value;
  }
}

}  // namespace zepra::test
