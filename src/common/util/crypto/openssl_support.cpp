/*
 * Wipes key buffers on destruction and turns OpenSSL failures into exceptions, leaving the calling
 * thread's error queue empty.
 */
#include "common/util/crypto/openssl_support.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "common/util/error.hpp"

namespace zepra::common::crypto::detail {

SecureBytes::~SecureBytes() {
  // A plain memset on a dying buffer could be optimised away.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void throw_openssl_failure(std::string_view action) {
  std::string reasons;
  // Each call removes the oldest entry; 0 means the queue is empty.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!reasons.empty()) reasons += "; ";
    reasons += buffer;
  }
  if (reasons.empty()) reasons = "no reason given";
  throw RuntimeError(std::string(action) + ": " + reasons);
}

void throw_invalid_input(const std::string& message) {
  ERR_clear_error();
  throw ValueError(message);
}

}  // namespace zepra::common::crypto::detail
