#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"
#include "common/data/zepra_token.hpp"
#include "common/util/json_value.hpp"

namespace zepra::uploader {

// Launch URLs longer than this are refused: the longest command line that
// Windows hands a program.
inline constexpr std::size_t MAX_PROTOCOL_URL_LENGTH = 32767;

// The graphical uploader's launch URL as an immutable record:
//
//   <scheme>://<access key>/<access token>/<game id>[/...][?<query>][#...]
//
// The scheme names the environment (zeprauploaderdev, zeprauploaderdev2,
// zeprauploaderqa, zeprauploaderqa2, zeprauploaderkova9 for SANDBOX, and
// zeprauploader for LIVE; any letter case); the query may hold lang_cd,
// nation_cd, build_id and refresh_token.
class UploaderProtocolData {
 public:
  struct Fields {
    common::ZEPRAEnv env;
    common::MaskedStr access_key;
    common::ZEPRAUserAccessToken access_token;
    std::string game_id;
    std::string language_code;
    std::string nation_code;
    std::optional<std::string> build_id;
    std::optional<common::ZEPRAUserRefreshToken> refresh_token;
  };

  explicit UploaderProtocolData(Fields fields) : fields_(std::move(fields)) {}

  // Parses a launch URL. Makes no network call; the access token's expiry is
  // read from the token. Fails with ValueError whose text is one of
  //   "Invalid protocol scheme format: <scheme>" (scheme not in the table, or
  //     none: then empty),
  //   "Invalid protocol scheme format: <scheme> (missing required fields)"
  //     (fewer than two non-empty path segments),
  //   "Invalid IPv6 URL" (an authority with an unmatched square bracket),
  //   "Invalid protocol URL: longer than 32767 bytes";
  // no failure text holds the access key, a token or the game id.
  //
  // The authority, the access token and the game id are taken unchanged (not
  // percent-decoded). In the query "+" is a blank and percent escapes are
  // UTF-8, an invalid sequence giving U+FFFD; a piece without "=" or with an
  // empty value is dropped; the first value of a repeated name counts. Bytes of
  // the URL that are no valid UTF-8 become U+FFFD too.
  static UploaderProtocolData from_protocol_url(std::string_view url);

  common::ZEPRAEnv env() const noexcept { return fields_.env; }
  const common::MaskedStr& access_key() const noexcept { return fields_.access_key; }
  const common::ZEPRAUserAccessToken& access_token() const noexcept { return fields_.access_token; }
  const std::string& game_id() const noexcept { return fields_.game_id; }
  const std::string& language_code() const noexcept { return fields_.language_code; }
  const std::string& nation_code() const noexcept { return fields_.nation_code; }
  const std::optional<std::string>& build_id() const noexcept { return fields_.build_id; }
  const std::optional<common::ZEPRAUserRefreshToken>& refresh_token() const noexcept {
    return fields_.refresh_token;
  }

  // The record as a JSON object: env (its name), access_key, access_token,
  // game_id, language_code, nation_code, build_id (null when absent),
  // refresh_token (null when absent). With `masked` the key and the tokens
  // show their masked forms.
  common::Json to_json(bool masked = false) const;

 private:
  Fields fields_;
};

// Decodes a query component: "+" is a blank, "%XY" a byte, the bytes UTF-8
// with invalid sequences replaced; a "%" not followed by two hex digits stays.
std::string unquote_plus(std::string_view text);

}  // namespace zepra::uploader
