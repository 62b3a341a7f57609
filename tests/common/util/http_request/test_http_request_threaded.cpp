/*
 * Runs one shared request contract from several threads at once, through the retry helper and
 * against a scripted local server, then compares what each thread got back with what the server
 * recorded. Each call puts its own number into the query, so a lost, repeated or mixed-up request
 * shows in the counts at the end. Results are gathered without a lock, in one slot per thread, and
 * are read only after the threads are joined.
 */
#include <thread>

#include <gtest/gtest.h>

#include "common/util/execution/retry.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "http_test_fixture.hpp"

namespace zepra::test {
namespace {

using Json = nlohmann::ordered_json;

class HttpRequestThreadedTest : public HttpTest {};

// Calls from the upload flow and the token-refresh thread run at the same time
// without locks: each has its own connection and filled templates, and the
// contract is shared read-only.
TEST_F(HttpRequestThreadedTest, ConcurrentCallsShareOneContract) {
  server_.script("GET", "/meta", ScriptedResponse{.body = R"({"code": 0, "value": {"ok": true}})"});
  const common::HTTPRequestInfo contract({.method = "GET",
                                          .host = server_.origin(),
                                          .path = "/meta",
                                          .params = Json{{"n", "{n}"}},
                                          .headers = Json{{"Authorization", "Bearer {t}"}}});
  enum class Result : int { OK, ERROR, EXCEEDED, CANNOT_RETRY };
  // Up to two retries are allowed, yet the request count checked below leaves room for none: each
  // call has to succeed at its first attempt.
  const common::RetryOptions<Result, common::RequestValue> options{
      .max_retry_count = 2,
      .result_ok = Result::OK,
      .result_error = Result::ERROR,
      .result_if_exceeded = Result::EXCEEDED,
      .result_cannot_retry = Result::CANNOT_RETRY};
  auto call = [&contract](
                  int n,
                  const common::MaskedStr& token) -> common::ServiceResult<common::RequestValue> {
    const auto response =
        common::make_http_request(contract, {.param_map = common::TokenValueMap{{"n", n}},
                                             .header_map = common::TokenValueMap{{"t", token}}});
    auto handled = common::handle_zumbra_api_code_message_value("get meta", response.status_code,
                                                                response.text.value_or(""));
    return {response.status_code, handled.code, std::move(handled.value)};
  };
  constexpr int THREADS = 4;
  constexpr int CALLS = 5;
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates under them and each thread
  // writes only its own element.
  std::vector<int> ok(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    // The loop variable t is copied because it changes while the thread runs; the rest is captured
    // by reference and outlives the threads thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        // The number is unique as long as CALLS stays at 100 or below: thread 3, call 4 sends
        // n=304.
        const auto [result, value] = common::call_zumbra_api_with_retry(
            "http_get_meta", call, std::make_tuple(t * 100 + i, common::MaskedStr("tok")), options);
        if (result == Result::OK && value) ++ok[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(ok[t], CALLS) << "thread " << t;
  const auto requests = server_.requests_for("/meta");
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(THREADS * CALLS));
  std::set<std::string> queries;
  for (const auto& request : requests) {
    queries.insert(request.query);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  }
  // With 4 threads of 5 calls this means 20 distinct queries, so no call was sent with another
  // call's number.
  EXPECT_EQ(queries.size(), requests.size());
}

}  // namespace
}  // namespace zepra::test
