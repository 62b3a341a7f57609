#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/data/http_request_info.hpp"
#include "common/data/request_value.hpp"
#include "common/data/zepra_env.hpp"
#include "common/util/http_request/http_errors.hpp"
#include "common/util/http_request/transport_settings.hpp"

namespace zepra::common {

// Seconds; the default timeout of a request that is not streamed.
inline constexpr int DEFAULT_TIMEOUT = 60;
// Bytes; the default size of the pieces in which a download is written.
inline constexpr std::size_t DEFAULT_CHUNK_SIZE = 8192;
// Defaults for paged service queries.
inline constexpr int DEFAULT_PAGE_NUMBER = 1;
inline constexpr std::int64_t DEFAULT_PAGE_SIZE = 2147483646;

// A random version-4 UUID in its 36-character form, drawn once per process on
// first use and the same afterwards. No call of this system sends it.
const std::string& CALLER_DETAIL();

// Files of a multipart upload: form field name and file path.
using UploadFileMap = std::vector<std::pair<std::string, std::filesystem::path>>;

// The values of one call of `make_http_request`.
struct HTTPRequestArgs {
  // Selects the origin when the contract's host is an `OriginMap`.
  std::optional<ZEPRAEnv> env;
  // Values of "{name}" variables anywhere in the URL; when absent or empty the
  // braces stay as written.
  std::optional<TokenValueMap> path_variable_map;
  std::optional<TokenValueMap> param_map;
  std::optional<TokenValueMap> header_map;
  std::optional<TokenValueMap> cookie_map;
  std::optional<TokenValueMap> body_map;
  std::optional<UploadFileMap> files;
  // Where a successful response body is written.
  std::optional<std::filesystem::path> download_file_dest_path;
  // Bytes written there at most, once the content encoding is undone; a
  // larger body ends the transfer with ContentTooLarge (the file then holds
  // no more than this). Absent: no bound.
  std::optional<std::uint64_t> max_download_bytes;
  std::size_t download_chunk_size = DEFAULT_CHUNK_SIZE;
  // Seconds, bounding the connection and each wait for data of a request that
  // is not streamed.
  int timeout = DEFAULT_TIMEOUT;
};

// Status and decoded body text; the text is absent after a download, and
// when the answer was longer than the transport's bound or its encoding
// expanded it too far (`HTTPTransportSettings`; it was not kept).
struct HTTPResponse {
  int status_code = 0;
  std::optional<std::string> text;
};

// Makes one HTTP exchange for `request_info` with the values of `args`, and
// logs it on the request layer's logger (every `MaskedStr` masked). Only https
// URLs are accepted, for the request and for each redirect; the server's
// certificate is verified when the contract's `verify` is set. A redirect to
// another origin (scheme, host and port) is followed only by a plain GET or
// HEAD, without body, form or cookies, and without its Authorization header:
// any other request would be sent there again as it is (its body included, for
// 307 and 308), so its redirect answer is returned as it came, without its
// body, after a WARNING line naming the origin.
//
// Returns the status code and the body decoded to UTF-8 (the declared
// charset, else one detected from the bytes); after a download with a status
// below 400 the text is absent and the body is in the destination file. A
// failure status is returned, not raised, and writes nothing to the
// destination. Every failure (no origin for `env`, a path variable without a
// value, a template error, a refused certificate, a timeout, a broken
// transfer, a file that cannot be written, ...) is logged as "HTTP request
// failed: <error>" and then thrown.
HTTPResponse make_http_request(const HTTPRequestInfo& request_info,
                               const HTTPRequestArgs& args = {});

// Streams `src_url` (a complete https URL) into `dest_path`, verifying the
// certificate, and returns the status code. The file exists and holds the body
// only when the status was below 400. A body beyond `max_bytes` ends the
// transfer with ContentTooLarge. Failures are thrown as by `make_http_request`.
int http_download_file(const std::string& src_url, const std::filesystem::path& dest_path,
                       std::optional<std::uint64_t> max_bytes = std::nullopt);

// Decodes a response body to UTF-8: with the charset that `content_type`
// declares ("charset=", letter case ignored), else with one detected from the
// bytes. Unknown charsets and undetectable bytes are read as UTF-8; invalid
// bytes become U+FFFD.
std::string decode_response_text(std::string_view body, std::string_view content_type);

// JSON text with ", " between items and ": " after keys; with `ensure_ascii`
// every character outside ASCII is written as a "\u" escape.
std::string dump_json_text(const nlohmann::ordered_json& value, bool ensure_ascii);

// `value` as one segment of a request path: every byte but the unreserved
// ones (A-Z a-z 0-9 - . _ ~) percent-encoded, and a value of dots alone ("."
// or "..") encoded whole, so that no value can add or remove a segment. The
// path variables of a contract are filled with it.
std::string percent_encode_path_segment(std::string_view value);

}  // namespace zepra::common
