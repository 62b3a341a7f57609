/*
 * Makes three service requests, for product metadata, the latest released version and the
 * exception file list, and builds the studio page link of a build. Each request method fills the
 * placeholders of its contract from a set of argument maps, sends it through `make_http_request`
 * and reduces the answer to a small result. The contracts sit in function-local caches and are
 * shared by all calls. The metadata call hands the HTTP status and platform code back to its
 * caller, while the other two judge the status themselves and report failures only through the log
 * and an absent value.
 */
#include "uploader/util/request/product_calls.hpp"

#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "common/util/json_value.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/deployment_links.hpp"
#include "uploader/util/request/contract_cache.hpp"

namespace zepra::uploader {
namespace {

using common::HTTPRequestArgs;
using common::HTTPRequestInfo;
using common::MaskedStr;
using common::RequestValue;
using common::TokenValueMap;
using nlohmann::ordered_json;

// The version-distribution and CDN reads log on the logging facility's root
// logger, outside the system's own tree.
common::log::Logger& root_logger() { return common::log::get_logger("root"); }

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Absent, null, or empty in the way a falsy value is: {}, [], "", 0, false.
bool is_empty_value(const ordered_json& value) {
  // The kinds are told apart before any typed read, because `get` and `get_ref` throw when asked
  // for a kind the value does not have.
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_object() || value.is_array()) return value.empty();
  if (value.is_boolean()) return !value.get<bool>();
  // Whole numbers and fractions are both compared as a double, so 0 and 0.0 both count as empty.
  if (value.is_number()) return value.get<double>() == 0.0;
  return false;
}

// The body as JSON, or absent after ERROR "Failed to parse response body: <error>".
std::optional<ordered_json> parse_body(const std::string& text) {
  try {
    return common::parse_bounded_json(text);
  } catch (const std::exception&) {
    // The failure ends here as an absent result, so callers test the optional and need no handler
    // of their own for a malformed body.
    root_logger().error("Failed to parse response body: " + common::describe_current_exception());
    return std::nullopt;
  }
}

}  // namespace

const HTTPRequestInfo& GET_PRODUCT_META_CONTRACT() {
  // The cache is a function-local static, so it is created once, on the first call, even when
  // threads race for it. The reference given back points to a contract the cache owns and stays
  // valid across later calls.
  static detail::ContractCache cache([](const common::DeploymentSettings& settings) {
    return HTTPRequestInfo(
        {.method = "GET",
         .host = settings.zepranet_external,
         .path = "/studio/v1/products/meta",
         .params = ordered_json{{"game_id", "{game_id}"}, {"language_cd", "{language_cd}"}},
         .headers = ordered_json{{"Caller-ID", "{caller_id}"},
                                 {"Content-Type", "application/json"},
                                 {"Authorization", "Bearer {access_token}"},
                                 {"x-lang", "{language_cd}"},
                                 {"x-nation", "{nation_cd}"}}});
  });
  return cache.get();
}

const HTTPRequestInfo& GET_LAST_VERSION_CONTRACT() {
  // The names in braces must match the keys that `http_get_last_version` puts in its maps:
  // "caller_id" for the header and "service_code" for the body.
  static detail::ContractCache cache([](const common::DeploymentSettings& settings) {
    return HTTPRequestInfo(
        {.method = "POST",
         .host = settings.zepranet_external,
         .path = "/plmx/apiv1/get_last_version",
         .headers = ordered_json{{"Caller-ID", "{caller_id}"},
                                 {"Content-Type", "application/x-www-form-urlencoded"}},
         .body = ordered_json{{"service_code", "{service_code}"}}});
  });
  return cache.get();
}

const HTTPRequestInfo& GET_EXCEPTION_FILELIST_CONTRACT() {
  // This contract has no placeholders, so `http_get_exception_filelist` passes nothing but the
  // environment.
  static detail::ContractCache cache([](const common::DeploymentSettings& settings) {
    return HTTPRequestInfo(
        {.method = "GET", .host = settings.cdn, .path = "/config/exception_filelist.json"});
  });
  return cache.get();
}

common::ServiceResult<ProductMeta> http_get_product_meta(
    common::ZEPRAEnv env, const std::string& game_id, const std::string& caller_id,
    const common::ZEPRAUserAccessToken& access_token, const std::string& language_cd,
    const std::string& nation_cd) {
  HTTPRequestArgs args;
  args.env = env;
  // The contract uses the language both as a query parameter and as the "x-lang" header. The two
  // maps are separate, so it has to be put in each.
  args.param_map = TokenValueMap{{"game_id", game_id}, {"language_cd", language_cd}};
  args.header_map = TokenValueMap{{"caller_id", caller_id},
                                  {"access_token", MaskedStr(access_token)},
                                  {"language_cd", language_cd},
                                  {"nation_cd", nation_cd}};
  const common::HTTPResponse response =
      common::make_http_request(GET_PRODUCT_META_CONTRACT(), args);
  const common::ZumbraResponse handled = common::handle_zumbra_api_code_message_value(
      "get product meta", response.status_code, response.text.value_or(""));
  // This method makes no status check of its own. An answer without a value still gives its HTTP
  // status and platform code, so the caller can tell why the record is absent.
  if (!handled.value) return {response.status_code, handled.code, std::nullopt};
  const ordered_json value = handled.value->to_json();
  // The empty test comes before the kind test, so "", [] and 0 give an absent record without a log
  // line, while a value such as [1] goes on to the ERROR below.
  if (is_empty_value(value)) return {response.status_code, handled.code, std::nullopt};
  if (!value.is_object()) {
    common::log::get_logger(UPLOADER_LOGGER_NAME)
        .error(
            "Failed to get product meta: invalid response body format (" +
            common::describe_error(common::TypeError("product meta must be dict, not " +
                                                     std::string(common::json_type_name(value)))) +
            ")");
    return {response.status_code, handled.code, std::nullopt};
  }
  // A missing key is thrown to the caller.
  return {response.status_code, handled.code, ProductMeta::from_json(value)};
}

LastVersionResult http_get_last_version(common::ZEPRAEnv env, const std::string& game_id,
                                        const std::string& caller_id) {
  HTTPRequestArgs args;
  args.env = env;
  args.header_map = TokenValueMap{{"caller_id", caller_id}};
  // The game id is what the version service receives as its service code.
  args.body_map = TokenValueMap{{"service_code", game_id}};
  const common::HTTPResponse response =
      common::make_http_request(GET_LAST_VERSION_CONTRACT(), args);
  auto& logger = root_logger();
  // The status is judged before the body is read, so an error page is not parsed and leaves only
  // this warning.
  if (!is_2xx(response.status_code)) {
    logger.warning("Failed to get live version - status code: " +
                   std::to_string(response.status_code));
    return {false, false, std::nullopt};
  }
  const std::optional<ordered_json> body = parse_body(response.text.value_or(""));
  if (!body) return {false, false, std::nullopt};
  logger.info("Response body: " + body->dump());
  // `contains` is false for anything but an object. The explicit test keeps the rule plain, and
  // the `at` and `find` calls below rely on it.
  if (!body->is_object() || !body->contains("result")) {
    logger.error("Failed to get live version - invalid response format.");
    return {false, false, std::nullopt};
  }
  // A "result" that cannot be read as a whole number throws out of this method instead of giving
  // the (false, false, absent) tuple.
  const std::int64_t result = common::response_code_to_int(RequestValue(body->at("result")));
  if (result == 0) {
    if (!body->contains("value")) {
      logger.error("Failed to get live version - invalid response format.");
      return {false, false, std::nullopt};
    }
    // Only the presence of "value" is tested. A JSON null therefore comes back as a present
    // optional holding null, and a caller must check the kind before using it.
    return {true, false, body->at("value")};
  }
  // The one failure that sets the second flag, so that a caller can tell a game without any
  // version from a request that went wrong.
  if (result == 19005) {
    logger.warning("Cannot find version info for " + game_id + " (new game)");
    return {false, true, std::nullopt};
  }
  // A missing message is logged as nothing, and one that is not a text is logged as its JSON, so
  // {"a":1} cannot make this line throw.
  const auto message = body->find("message");
  const std::string message_text = message == body->end() ? ""
                                   : message->is_string() ? message->get<std::string>()
                                                          : message->dump();
  logger.warning("Failed to get live version - result: " + std::to_string(result) +
                 ", message: " + message_text);
  return {false, false, std::nullopt};
}

std::optional<ordered_json> http_get_exception_filelist(common::ZEPRAEnv env) {
  HTTPRequestArgs args;
  args.env = env;
  const common::HTTPResponse response =
      common::make_http_request(GET_EXCEPTION_FILELIST_CONTRACT(), args);
  // A bad status and an unreadable body both end as an absent list; only the log line tells them
  // apart.
  if (!is_2xx(response.status_code)) {
    root_logger().error("Failed to get exception filelist - status code: " +
                        std::to_string(response.status_code));
    return std::nullopt;
  }
  return parse_body(response.text.value_or(""));
}

std::string get_studio_new_build_url(common::ZEPRAEnv env, const std::string& language_code,
                                     const std::string& group_id, const std::string& project_id,
                                     std::int64_t product_no,
                                     const std::optional<std::string>& build_id) {
  const auto& origins = STUDIO_ORIGIN_MAP();
  const auto origin = origins.find(env);
  std::string url = (origin != origins.end() ? origin->second : DEFAULT_STUDIO_ORIGIN()) + "/" +
                    language_code + "/" + group_id + "/projects/" + project_id + "/products/" +
                    std::to_string(product_no) + "/build";
  // Given "en", "g1", "p1", 7 and "b1", the path is "/en/g1/projects/p1/products/7/build/b1";
  // without a build id it ends at "/build".
  if (build_id) url += "/" + *build_id;
  return url;
}

}  // namespace zepra::uploader
