// Uses each library of the Windows dependency prefix, linked statically, so
// that a run under Wine shows the prefix works (scripts/check-windows-deps.sh
// makes the fixtures and the HTTPS server):
//   windows_deps_check checks DIR URL          every check; fixtures in DIR,
//                                              URL an HTTPS server whose
//                                              certificate DIR/ca.pem issued
//   windows_deps_check trust-ca PEM            adds PEM to the user's ROOT store
//   windows_deps_check native-ca URL ok|refused
//                                              GET URL trusting the system's
//                                              store only
// Prints one line per check and "N passed, N failed"; exits 1 after a failure.

// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <boost/stacktrace.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <uchardet.h>
#include <yaml-cpp/yaml.h>

#include "httplib.h"

namespace {

// Runs small self-checks on the linked libraries and counts the outcomes. A check is a function
// that returns an empty string for success or the reason for its failure; check() runs it, prints
// one line and updates these two counters, which run_checks and main turn into the exit status.
// Checks run one after another on the main thread, so the counters need no lock: the server thread
// started by check_httplib does not touch them.
int passed = 0;
int failed = 0;

// Runs one check and records its outcome. An exception derived from std::exception counts as a
// failure like a returned reason does, so a body may use read_file or a YAML conversion without
// its own handler, and the checks after it still run.
void check(const std::string& name, const std::function<std::string()>& body) {
  std::string failure;
  try {
    failure = body();
  } catch (const std::exception& error) {
    failure = std::string("exception: ") + error.what();
  }
  if (failure.empty()) {
    ++passed;
    std::printf("ok   %s\n", name.c_str());
  } else {
    ++failed;
    std::printf("FAIL %s: %s\n", name.c_str(), failure.c_str());
  }
  // Redirected output is buffered in blocks; flushing here keeps the results so far if a later
  // check crashes the process.
  std::fflush(stdout);
}

std::string read_file(const std::string& path) {
  // Binary mode matters on Windows: text mode would turn CR LF into LF and change the bytes that a
  // signature or charset check depends on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // High four bits first, then the low four: 0xba gives digit 11, 'b', then digit 10, 'a'.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// The outcome of one transfer. code tells whether the transfer worked and status what the server
// said; they are independent, because a 404 still ends with CURLE_OK here. status stays 0 when no
// HTTP response arrived.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;
};

// libcurl may call this many times for one body, so it appends. Returning any number other than
// the bytes handed in would make libcurl abort the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* answer) {
  static_cast<Answer*>(answer)->body.append(data, size * count);
  return size * count;
}

// GET `url` with peer and host verification; `ca_file` empty trusts only
// what `ssl_options` selects.
Answer https_get(const std::string& url, const std::string& ca_file, long ssl_options) {
  Answer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // A plain http URL fails instead of passing without any certificate check.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host in the URL; the https-wrong-name-refused check
  // rests on it.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // Null clears a bundle path built into libcurl, which would otherwise add trust that the
  // native-ca mode is meant to leave out.
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.empty() ? nullptr : ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_SSL_OPTIONS, ssl_options);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  answer.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  // libcurl does not fill the buffer for every failure; when it is still empty, the general text
  // for the code is used.
  answer.error = error[0] ? error : curl_easy_strerror(answer.code);
  return answer;
}

// Tests the transfer before the status and the body, since those mean nothing after a failed
// transfer. body_part shows that the expected server answered, and not just any server with a 200.
std::string expect_ok(const Answer& answer, const std::string& body_part) {
  if (answer.code != CURLE_OK) return "curl " + std::to_string(answer.code) + ": " + answer.error;
  if (answer.status != 200) return "HTTP status " + std::to_string(answer.status);
  if (answer.body.find(body_part) == std::string::npos) return "no '" + body_part + "' in the body";
  return "";
}

// Only a failed certificate verification counts as a refusal. A timeout or a closed port gives
// another code and fails the check, so a server that is down cannot pass for a rejected
// certificate.
std::string expect_refused(const Answer& answer) {
  if (answer.code == CURLE_PEER_FAILED_VERIFICATION) return "";
  return "wanted curl 60 (peer failed verification), got " + std::to_string(answer.code) + ": " +
         answer.error;
}

std::string check_versions() {
  std::printf("     curl %s\n     %s\n     %s, SQLite %s\n", curl_version(),
              OpenSSL_version(OPENSSL_VERSION), archive_version_string(), sqlite3_libversion());
  // These folders are compiled into the library; OpenSSL looks there for its configuration,
  // engines and modules. Each text is a label followed by the path in quotes, so the search below
  // includes the opening quote to make sure the path starts with Program Files.
  const std::string dirs[] = {OpenSSL_version(OPENSSL_DIR), OpenSSL_version(OPENSSL_ENGINES_DIR),
                              OpenSSL_version(OPENSSL_MODULES_DIR)};
  for (const auto& dir : dirs) {
    std::printf("     %s\n", dir.c_str());
    if (dir.find("\"C:/Program Files/") == std::string::npos)
      return "OpenSSL folder outside Program Files: " + dir;
  }
  // The function reports the linked library and the macro the header compiled against; a
  // difference means the prefix mixes two builds.
  if (std::string(sqlite3_libversion()) != SQLITE_VERSION)
    return "SQLite header and library differ";
  // The feature bits describe how the linked libcurl was built, so a missing TLS or zlib backend
  // shows here before any transfer.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!(info->features & CURL_VERSION_SSL) || !(info->features & CURL_VERSION_LIBZ))
    return "libcurl without TLS or zlib";
  return "";
}

std::string check_sha256() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // "abc" is a standard SHA-256 example. The digest has 32 bytes, so hex() returns 64 characters.
  if (EVP_Digest("abc", 3, digest, &size, EVP_sha256(), nullptr) != 1) return "EVP_Digest failed";
  const std::string got = hex(digest, size);
  const std::string want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  return got == want ? "" : "digest " + got;
}

// 1 valid, 0 invalid, -1 error.
int ed25519_verify(EVP_PKEY* key, const std::string& message, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument has to be null for Ed25519, which does its own hashing. For the same
  // reason the message is verified in one call and not fed in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return -1;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size());
}

std::string check_ed25519(const std::string& dir) {
  const std::string pem = read_file(dir + "/ed25519-public.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return "no Ed25519 public key";
  std::string message = read_file(dir + "/message.txt");
  const std::string signature = read_file(dir + "/message.sig");
  if (int valid = ed25519_verify(key.get(), message, signature); valid != 1)
    return "the signature does not verify (" + std::to_string(valid) + ")";
  // Flips the lowest bit of the first byte, for example 'a' (0x61) to 0x60, so message.txt must
  // not be empty. The signature stays as it was and must no longer match.
  message[0] ^= 1;
  // Only 0 will do: -1 is an error and proves nothing about the changed message.
  if (ed25519_verify(key.get(), message, signature) != 0) return "a changed message verifies";
  return "";
}

// Reads every entry into memory by path, then compares the contents with what the fixture should
// hold. Error texts belong to the archive handle, but each return copies them into a std::string
// before the handle is freed.
std::string check_zip(const std::string& dir) {
  std::unique_ptr<archive, decltype(&archive_read_free)> zip(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(zip.get());
  const std::string path = dir + "/sample.zip";
  if (archive_read_open_filename(zip.get(), path.c_str(), 16384) != ARCHIVE_OK)
    return archive_error_string(zip.get());
  std::map<std::string, std::string> files;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(zip.get(), &entry) == ARCHIVE_OK) {
    std::string content;
    char buffer[8192];
    la_ssize_t got = 0;
    // A positive result is a piece of the entry, 0 its end and a negative one an error, so the
    // test after the loop tells a damaged entry from a finished one.
    while ((got = archive_read_data(zip.get(), buffer, sizeof buffer)) > 0)
      content.append(buffer, got);
    if (got < 0) return archive_error_string(zip.get());
    files[archive_entry_pathname(entry)] = content;
  }
  std::string pattern;
  while (pattern.size() < 100000) pattern += "zepra\n";
  // The loop adds 6 characters at a time and stops at 100002, so the cut removes two and the text
  // ends in "zepr" without a line feed.
  pattern.resize(100000);
  // Counted before the lookups below, because operator[] inserts an empty entry for a missing
  // name.
  if (files.size() != 2) return std::to_string(files.size()) + " entries";
  if (files["hello.txt"] != "hello from a zip\n") return "hello.txt differs";
  if (files["data/pattern.txt"] != pattern) return "data/pattern.txt differs (deflated)";
  return "";
}

std::string check_sqlite(const std::string& dir) {
  const std::string path = dir + "/check.db";
  // A database left by an earlier run would already have table t, and CREATE TABLE would fail.
  std::remove(path.c_str());
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // sqlite3_open_v2 usually returns a handle even when it fails, and that handle must be closed
  // too, so ownership is taken before rc is tested.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) return sqlite3_errstr(rc);
  char* error = nullptr;
  if (sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; CREATE TABLE t(name TEXT, n INTEGER);",
                   nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is allocated by SQLite and has to be released with sqlite3_free, so it is copied
    // first.
    std::string text = error;
    sqlite3_free(error);
    return text;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  // The middle name is non-ASCII UTF-8, nine bytes long, to show that such text comes back
  // unchanged.
  const char* names[] = {"one", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", "three"};
  for (int i = 0; i < 3; ++i) {
    // SQLITE_STATIC lets SQLite keep the pointer without a copy, which holds because the names are
    // string literals. The -1 means the text runs to its NUL.
    sqlite3_bind_text(insert, 1, names[i], -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 2, i + 1);
    if (sqlite3_step(insert) != SQLITE_DONE) return sqlite3_errmsg(db.get());
    // A statement that has been stepped must be reset before it can take new values and run again.
    sqlite3_reset(insert);
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db.get(), "SELECT sum(n), group_concat(name, '|') FROM t", -1, &select,
                     nullptr);
  std::string result;
  // The column text is valid only until the statement moves on or is finalized, so it is copied
  // into result before that. The sum is 1 + 2 + 3 = 6.
  if (sqlite3_step(select) == SQLITE_ROW)
    result = std::to_string(sqlite3_column_int(select, 0)) + " " +
             reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
  sqlite3_finalize(select);
  const std::string want = std::string("6 one|") + names[1] + "|three";
  return result == want ? "" : "read back '" + result + "'";
}

std::string check_yaml() {
  const YAML::Node root = YAML::Load("name: zepra\nparts: [1, 2, 3]\nnested: {key: value}\n");
  if (root["name"].as<std::string>() != "zepra") return "name";
  if (root["parts"].size() != 3 || root["parts"][2].as<int>() != 3) return "parts";
  if (root["nested"]["key"].as<std::string>() != "value") return "nested";
  try {
    // The parse has to throw. Catching the exception by its type also shows that exceptions cross
    // from the static library into this program.
    YAML::Load("a: [1, 2");
    return "an unclosed list parsed";
  } catch (const YAML::ParserException&) {
  }
  return "";
}

std::string check_json() {
  const auto doc = nlohmann::json::parse(R"({"files": [1, 2], "name": "build"})");
  // dump() without an indent writes no spaces, so the text differs from the input although the
  // data is the same.
  return doc["files"][1] == 2 && doc.dump() == R"({"files":[1,2],"name":"build"})" ? "" : "dump";
}

// Feeds the whole text at once; uchardet_data_end must come before the result is read, as it makes
// the detector settle on an answer. The returned name belongs to the detector and is copied into
// the result before the detector is deleted.
std::string detect_charset(const std::string& text) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(
      uchardet_new(), uchardet_delete);
  uchardet_handle_data(detector.get(), text.data(), text.size());
  uchardet_data_end(detector.get());
  return uchardet_get_charset(detector.get());
}

std::string check_uchardet(const std::string& dir) {
  const std::string utf8 = detect_charset(read_file(dir + "/korean-utf8.txt"));
  const std::string cp949 = detect_charset(read_file(dir + "/korean-euckr.txt"));
  if (utf8 != "UTF-8") return "UTF-8 text detected as " + utf8;
  // UHC is code page 949, a superset of EUC-KR, and is the name expected from uchardet for such
  // text.
  if (cp949 != "UHC") return "EUC-KR text detected as " + cp949;
  return "";
}

// An HTTPS server of cpp-httplib in this process, reached with libcurl.
std::string check_httplib(const std::string& dir) {
  httplib::SSLServer server((dir + "/server.pem").c_str(), (dir + "/server-key.pem").c_str());
  if (!server.is_valid()) return "the server did not take its certificate";
  server.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("pong", "text/plain");
  });
  // Binding before the thread starts gives the client its port number; the system picks a free
  // one, so parallel runs do not collide.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return "no port on 127.0.0.1";
  std::thread serving([&server] { server.listen_after_bind(); });
  const Answer answer =
      https_get("https://127.0.0.1:" + std::to_string(port) + "/ping", dir + "/ca.pem", 0);
  // stop() makes listen_after_bind return, and the join must follow before the function ends,
  // because destroying a thread that is still joinable terminates the program. https_get reports
  // failures in its Answer, so both lines also run after a failed request.
  server.stop();
  serving.join();
  return expect_ok(answer, "pong");
}

[[gnu::noinline]] boost::stacktrace::stacktrace capture_trace() {
  return boost::stacktrace::stacktrace();
}

// The frames are this program's addresses; scripts/check-windows-deps.sh
// resolves them with addr2line from the lines the check prints (the first
// frames are Boost's own, inlined into capture_trace or not).
std::string check_stacktrace() {
  const boost::stacktrace::stacktrace trace = capture_trace();
  if (trace.size() < 2) return std::to_string(trace.size()) + " frames";
  // Null asks for the executable itself. Its base is printed because the load address can differ
  // from the linked one, and the frame addresses only make sense relative to it.
  const HMODULE self = GetModuleHandleW(nullptr);
  std::printf("     trace base %p\n", static_cast<void*>(self));
  // Only the first four frames are tested; the outermost ones of a Windows thread lie in system
  // DLLs.
  for (std::size_t i = 0; i < trace.size() && i < 4; ++i) {
    std::printf("     trace frame %p: %s\n", trace[i].address(),
                boost::stacktrace::to_string(trace[i]).c_str());
    HMODULE owner = nullptr;
    // The flags make the second argument an address inside a module instead of a name, and leave
    // the module's reference count alone, so nothing has to be released. If the lookup fails,
    // owner stays null and the frame counts as foreign.
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCWSTR>(trace[i].address()), &owner);
    if (owner != self) return "frame " + std::to_string(i) + " is not in the program";
  }
  return "";
}

// Runs every check even after a failure and returns 1 if any failed. The two refusal checks use
// the same server as https-ca-file, so that one passing shows that their refusals come from the
// certificate and not from an unreachable server.
int run_checks(const std::string& dir, const std::string& url) {
  check("versions", check_versions);
  check("sha256", check_sha256);
  check("ed25519", [&] { return check_ed25519(dir); });
  check("zip", [&] { return check_zip(dir); });
  check("sqlite", [&] { return check_sqlite(dir); });
  check("yaml", check_yaml);
  check("json", check_json);
  check("uchardet", [&] { return check_uchardet(dir); });
  check("https-ca-file", [&] { return expect_ok(https_get(url, dir + "/ca.pem", 0), "s_server"); });
  check("https-other-ca-refused",
        [&] { return expect_refused(https_get(url, dir + "/other-ca.pem", 0)); });
  std::string by_name = url;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  check("https-wrong-name-refused",
        [&] { return expect_refused(https_get(by_name, dir + "/ca.pem", 0)); });
  check("httplib-https-server", [&] { return check_httplib(dir); });
  check("stacktrace", check_stacktrace);
  return failed == 0 ? 0 : 1;
}

// Converts the PEM certificate to DER, the form the Windows store functions take, and adds it to
// the current user's store. Failures after the conversion are kept in a variable, so the store is
// closed and the buffer freed on those paths too.
std::string trust_ca(const std::string& pem_path) {
  const std::string pem = read_file(pem_path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "no certificate in " + pem_path;
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must go back
  // through OPENSSL_free.
  const int size = i2d_X509(cert.get(), &der);
  if (size <= 0) return "cannot encode the certificate";
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  std::string failure;
  if (!store) {
    failure = "CertOpenStore: error " + std::to_string(GetLastError());
  } else {
    // Replacing an existing copy lets the command be repeated without an error.
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, DWORD(size),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      failure = "CertAddEncodedCertificateToStore: error " + std::to_string(GetLastError());
    CertCloseStore(store, 0);
  }
  OPENSSL_free(der);
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Done before any check runs, and so before check_httplib starts a second thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // 2 stands for wrong arguments, which keeps them apart from a failed check (1).
  int status = 2;
  if (args.size() == 3 && args[0] == "checks") {
    status = run_checks(args[1], args[2]);
  } else if (args.size() == 2 && args[0] == "trust-ca") {
    check("trust-ca", [&] { return trust_ca(args[1]); });
    status = failed == 0 ? 0 : 1;
  } else if (args.size() == 3 && args[0] == "native-ca" &&
             (args[2] == "ok" || args[2] == "refused")) {
    check("https-native-ca-" + args[2], [&] {
      // With no CA file, the outcome depends on the system's store alone: the same URL can be
      // refused before trust-ca has added its issuer and accepted afterwards.
      const Answer answer = https_get(args[1], "", CURLSSLOPT_NATIVE_CA);
      return args[2] == "ok" ? expect_ok(answer, "s_server") : expect_refused(answer);
    });
    status = failed == 0 ? 0 : 1;
  } else {
    std::fprintf(stderr,
                 "usage: windows_deps_check checks DIR URL | trust-ca PEM | "
                 "native-ca URL ok|refused\n");
    // Returns before the summary, since no check has run.
    return status;
  }
  curl_global_cleanup();
  std::printf("%d passed, %d failed\n", passed, failed);
  return status;
}
