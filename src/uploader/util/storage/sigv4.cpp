/*
 * Builds the Authorization header value of AWS Signature Version 4. The request is first brought
 * into one canonical text: headers lowered, trimmed and sorted, the query split and sorted, the
 * parts joined by LF. The hash of that text, together with the timestamp and the scope, is then
 * signed with a key derived from the secret for one day. The date in the scope and the date of the
 * key are cut from the same timestamp, so they cannot disagree. The signer keeps the last derived
 * key between calls; the helpers below it hold no state of the request.
 */
#include "uploader/util/storage/sigv4.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "common/util/crypto/encoding.hpp"
#include "common/util/error.hpp"
#include "platform/calendar.hpp"

namespace zepra::uploader::storage {

namespace {

using common::crypto::detail::OpensslDeleter;
using common::crypto::detail::SecureBytes;
using common::crypto::detail::throw_openssl_failure;
using MacPtr = std::unique_ptr<EVP_MAC, OpensslDeleter<EVP_MAC, EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OpensslDeleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";

// HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  // Fetched once: a fetch per request would cost more than the MAC.
  static const MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // A failed fetch leaves the static pointer null for the life of the process, so every later call
  // ends here too.
  if (!mac) throw_openssl_failure("HMAC is not available");
  const MacCtxPtr context(EVP_MAC_CTX_new(mac.get()));
  char digest_name[] = "SHA256";
  // The parameter only points at `digest_name`, which therefore has to live until EVP_MAC_init has
  // read it. The length 0 lets OpenSSL measure the string itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  std::size_t length = 0;
  // The checks run left to right and stop at the first failure, so init, update and final are
  // never called on a null context or after a failed step.
  if (!context ||
      EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1) {
    throw_openssl_failure("Failed to compute HMAC-SHA256");
  }
  // The result is 32 raw bytes, which may include zeros, so the length is passed and the bytes are
  // not read as a C string.
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw_openssl_failure("Failed to compute SHA-256");
  }
  return common::crypto::hex_encode(
      std::string_view(reinterpret_cast<const char*>(out.data()), length));
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can have.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A header value as the canonical headers hold it: without the blanks
// around it, and with every run of blanks inside made one space.
std::string trimmed(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written once a further character follows. Leading
      // blanks are dropped because `out` is still empty, trailing ones because nothing comes after
      // them: "  a   b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// The query's items sorted by name, then value, joined by "&"; an item
// without "=" gets an empty value.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  while (!query.empty()) {
    // Without a further "&" the find gives npos, and the minimum makes the rest of the query the
    // last item.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view item = query.substr(0, end);
    if (!item.empty()) {
      const std::size_t equals = item.find('=');
      if (equals == std::string_view::npos) {
        items.emplace_back(item, std::string_view());
      } else {
        items.emplace_back(item.substr(0, equals), item.substr(equals + 1));
      }
    }
    // For the last item `end` is the size of the query, and `end + 1` would go past it;
    // remove_prefix must not be given more than is left.
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  // Sorting pairs differs from sorting the whole items: "a=1" comes before "a-b=1" here, though
  // "-" is a smaller byte than "=". As an example of the result, "b=2&a" becomes "a=&b=2".
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out.push_back('&');
    out.append(name).push_back('=');
    out.append(value);
  }
  return out;
}

// Both strings are filled in one pass over the same sorted list, so the names stand in the order
// of the lines, as the signature requires.
struct CanonicalHeaders {
  std::string lines;         // "name:value\n" each
  std::string signed_names;  // "name;name"
};

CanonicalHeaders canonical_headers(const SigV4Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers)
    headers.emplace_back(lower(name), trimmed(value));
  // Sorted only after the names are lowered: as sent, "X-Amz-Date" would come before "host", since
  // capitals are smaller bytes, while the canonical order puts "host" first.
  std::sort(headers.begin(), headers.end());
  CanonicalHeaders out;
  for (const auto& [name, value] : headers) {
    out.lines += name + ":" + value + "\n";
    if (!out.signed_names.empty()) out.signed_names.push_back(';');
    out.signed_names += name;
  }
  return out;
}

// The header lines already end in LF, so the LF added after them makes the empty line that the
// canonical form has between the headers and the signed names. An empty path is signed as "/". No
// LF follows the payload hash; one more byte anywhere would change the signature.
std::string canonical_request(const SigV4Request& request, const CanonicalHeaders& headers) {
  std::string out;
  out.append(request.method).push_back('\n');
  out.append(request.canonical_uri.empty() ? "/" : request.canonical_uri).push_back('\n');
  out.append(canonical_query(request.query)).push_back('\n');
  out.append(headers.lines).push_back('\n');
  out.append(headers.signed_names).push_back('\n');
  out.append(request.payload_hash);
  return out;
}

// Checks the form only, not the calendar: month 13 passes. The length is tested first, which keeps
// the fixed indexes 8 and 15 in range.
bool is_timestamp(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

std::string sigv4_timestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const std::tm parts = platform::utc_calendar(seconds);
  std::array<char, 20> out{};
  std::strftime(out.data(), out.size(), "%Y%m%dT%H%M%SZ", &parts);
  return out.data();
}

std::string sigv4_canonical_request(const SigV4Request& request) {
  return canonical_request(request, canonical_headers(request));
}

SigV4Signer::SigV4Signer(common::MaskedStr access_key, common::MaskedStr secret_key,
                         std::string region, std::string service)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      region_(std::move(region)),
      service_(std::move(service)) {}

// Each step's output is the key of the next: the secret with "AWS4" in front signs the date, that
// result signs the region, and so on. Only the date is compared, because the credentials, region
// and service are set in the constructor alone. `key_date_` is set after the key, so a failed HMAC
// leaves the earlier pair in place. The reference points at the member, whose content is replaced
// by a call with another date.
const SecureBytes& SigV4Signer::day_key(std::string_view date) {
  if (key_date_ != date || key_.size() == 0) {
    const SecureBytes secret("AWS4" + secret_key_.value());
    const SecureBytes day(hmac_sha256(secret.str(), date));
    const SecureBytes region(hmac_sha256(day.str(), region_));
    const SecureBytes service(hmac_sha256(region.str(), service_));
    key_.str() = hmac_sha256(service.str(), "aws4_request");
    key_date_ = date;
  }
  return key_;
}

std::string SigV4Signer::authorization(const SigV4Request& request, std::string_view timestamp) {
  // Checked before anything is cut from it: the first eight characters become the date of the
  // scope and of the day's key.
  if (!is_timestamp(timestamp)) {
    throw common::ValueError("\"" + std::string(timestamp) +
                             "\" is no Signature V4 time (YYYYMMDDTHHMMSSZ)");
  }
  const std::string_view date = timestamp.substr(0, 8);
  const std::string scope = std::string(date) + "/" + region_ + "/" + service_ + "/aws4_request";
  const CanonicalHeaders headers = canonical_headers(request);
  // Four lines are signed: the algorithm, the full timestamp, the scope, and the hash of the
  // canonical request. For "20130524T000000Z", region "us-east-1" and service "s3" the scope is
  // "20130524/us-east-1/s3/aws4_request".
  const std::string to_sign = std::string(ALGORITHM) + "\n" + std::string(timestamp) + "\n" +
                              scope + "\n" + sha256_hex(canonical_request(request, headers));
  const std::string signature =
      common::crypto::hex_encode(hmac_sha256(day_key(date).str(), to_sign));
  return std::string(ALGORITHM) + " Credential=" + access_key_.value() + "/" + scope +
         ",SignedHeaders=" + headers.signed_names + ",Signature=" + signature;
}

}  // namespace zepra::uploader::storage
