#pragma once

#include "common/util/error.hpp"

namespace zepra::common {

// A request that could not be made or completed. The kinds below say why;
// failure lines show the kind's name ("SSLError: ...").
ZEPRA_DEFINE_ERROR_KIND(RequestError, Error);
// The host cannot be reached, or the connection broke.
ZEPRA_DEFINE_ERROR_KIND(ConnectionError, RequestError);
// The TLS handshake failed, above all a refused server certificate.
ZEPRA_DEFINE_ERROR_KIND(SSLError, ConnectionError);
// No connection or no data within the allowed time.
ZEPRA_DEFINE_ERROR_KIND(TimeoutError, RequestError);
// More redirects than allowed.
ZEPRA_DEFINE_ERROR_KIND(TooManyRedirects, RequestError);
// A URL or redirect whose scheme is not https.
ZEPRA_DEFINE_ERROR_KIND(InvalidSchema, RequestError);
// A URL that cannot be parsed.
ZEPRA_DEFINE_ERROR_KIND(InvalidURL, RequestError);
// A header the HTTP client refuses.
ZEPRA_DEFINE_ERROR_KIND(InvalidHeader, RequestError);
// The body ended before its declared length.
ZEPRA_DEFINE_ERROR_KIND(ChunkedEncodingError, RequestError);
// The body's content encoding cannot be undone.
ZEPRA_DEFINE_ERROR_KIND(ContentDecodingError, RequestError);
// A download larger than its bound once decoded, or one that its content
// encoding expands too far (an answer held in memory is not kept instead).
ZEPRA_DEFINE_ERROR_KIND(ContentTooLarge, RequestError);

}  // namespace zepra::common
