// The fake platform's handled routes, which the service stand-ins build on.
#include <atomic>

#include <gtest/gtest.h>

#include "http_test_fixture.hpp"

namespace zepra::test {
namespace {

using common::HTTPRequestInfo;
using common::make_http_request;

class FakePlatformTest : public HttpTest {
 protected:
  common::HTTPResponse get(const std::string& path) {
    common::OriginMap origins;
    // OriginMap is keyed by environment, so every key points at the fake server and the DEV lookup
    // below finds an entry.
    for (const auto env : common::ALL_ZEPRA_ENVS) origins[env] = server_.origin();
    return make_http_request(HTTPRequestInfo({.method = "GET", .host = origins, .path = path}),
                             {.env = common::ZEPRAEnv::DEV});
  }
};

TEST_F(FakePlatformTest, HandlerAnswersWithCapturesAndScriptsComeFirst) {
  std::atomic<int> calls{0};
  server_.handle("GET", "/builds/([0-9]+)/state",
                 [&](const RecordedRequest& request, const PathCaptures& captures) {
                   ++calls;
                   return ScriptedResponse{.body = captures.at(0) + " " + request.method};
                 });
  EXPECT_EQ(get("/builds/42/state").text.value_or(""), "42 GET");
  // The pattern takes digits only, so "x" matches no route. The handler is not called, but the
  // request is still recorded and counts towards the total below.
  EXPECT_EQ(get("/builds/x/state").status_code, 404);

  // A script in front of the service: two faults, then the service again.
  server_.script("GET", "/builds/7/state",
                 {ScriptedResponse{.status = 503}, ScriptedResponse{.status = 503},
                  ScriptedResponse{.from_handler = true}});
  EXPECT_EQ(get("/builds/7/state").status_code, 503);
  EXPECT_EQ(get("/builds/7/state").status_code, 503);
  EXPECT_EQ(get("/builds/7/state").text.value_or(""), "7 GET");
  EXPECT_EQ(get("/builds/7/state").text.value_or(""), "7 GET");
  server_.script("GET", "/builds/7/state", ScriptedResponse{.status = 500});
  EXPECT_EQ(get("/builds/7/state").status_code, 500);
  // A lone scripted response stays in front of the route, so it has to be cleared before the
  // handler can answer again.
  server_.clear_script("GET", "/builds/7/state");
  EXPECT_EQ(get("/builds/7/state").text.value_or(""), "7 GET");
  // The handler ran once for build 42 and three times for build 7: the pass-through entry, the
  // request after it and the one after clearing. The 404, the two 503s and the 500 never reached
  // it, which makes 4 + 4 = 8 recorded requests.
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(server_.requests().size(), 8u);
}

}  // namespace
}  // namespace zepra::test
