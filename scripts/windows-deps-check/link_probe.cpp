// One library's imported target alone, linked statically: the program calls
// into the library, so a link library missing from the target's interface
// fails the link (built once per target by CMakeLists.txt).
#if defined(PROBE_ZLIB)
#include <zlib.h>
// Each branch is a complete program chosen by one PROBE_ macro, and its main calls into that
// library so the linker has to resolve it. Where a result can be tested, exit status 0 means the
// expected answer came back; the curl and uchardet branches return 0 regardless, since linking and
// running to the end is their whole test.
int main() { return zlibVersion()[0] == '1' ? 0 : 1; }
#elif defined(PROBE_CRYPTO)
#include <openssl/evp.h>
#include <openssl/rand.h>
int main() {
  unsigned char bytes[16];
  return RAND_bytes(bytes, sizeof bytes) == 1 && EVP_sha256() != nullptr ? 0 : 1;
}
#elif defined(PROBE_SSL)
#include <openssl/ssl.h>
int main() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const bool made = context != nullptr && SSL_CTX_set_default_verify_paths(context) == 1;
  // SSL_CTX_free accepts null, so a failed SSL_CTX_new needs no branch of its own.
  SSL_CTX_free(context);
  return made ? 0 : 1;
}
#elif defined(PROBE_CURL)
#include <curl/curl.h>
int main() {
  CURL* curl = curl_easy_init();
  // Only stores the option: no transfer is performed, so nothing has to listen there.
  curl_easy_setopt(curl, CURLOPT_URL, "https://127.0.0.1:1/");
  curl_easy_cleanup(curl);
  return 0;
}
#elif defined(PROBE_ARCHIVE)
#include <archive.h>
int main() {
  archive* zip = archive_read_new();
  archive_read_support_format_zip(zip);
  archive_read_support_filter_gzip(zip);
  return archive_read_free(zip) == ARCHIVE_OK ? 0 : 1;
}
#elif defined(PROBE_SQLITE)
#include <sqlite3.h>
int main() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open(":memory:", &db);
  sqlite3_close(db);
  // SQLITE_OK is 0, so the result code doubles as the exit status.
  return rc;
}
#elif defined(PROBE_YAML)
#include <yaml-cpp/yaml.h>
int main() { return YAML::Load("a: 1")["a"].as<int>() == 1 ? 0 : 1; }
#elif defined(PROBE_UCHARDET)
#include <uchardet.h>
int main() {
  uchardet_t detector = uchardet_new();
  uchardet_delete(detector);
  return 0;
}
#elif defined(PROBE_HTTPLIB)
#include <httplib.h>
int main() {
  httplib::SSLClient client("127.0.0.1", 1);
  return client.is_valid() ? 0 : 1;
}
#else
#error "no PROBE_ macro"
#endif
