// Local stand-in for the platform's download origin, built on the fake
// platform of the tests: an HTTPS server on 127.0.0.1 that serves the updater
// package at "/tools/UploadTool/ZEPRAUpdater.zip", with switches for status
// sequences and faults, so that the bootstrap command runs end to end here.
//
//   zepra_local_platform --package FILE --public-key FILE --output-dir DIR
//                        [--port N] [--port-file FILE] [--statuses 503,503,200]
//                        [--body FILE] [--fault drop|truncate] [--request-log FILE]
//
//   --package      the signed updater package that the build assembled.
//   --public-key   the PEM public key that signed it.
//   --output-dir   receives "ca.pem" (the authority of the server certificate,
//                  new per run) and "updater-signing.pub" (the public key in
//                  Base64), where config/deployment.local.json looks for them.
//   --port         default 18443; 0 picks a free port.
//   --port-file    receives the port once the server listens.
//   --statuses     answers to successive package requests; the last repeats.
//                  2xx answers carry the package (or --body).
//   --fault        on 2xx answers: drop (headers, then no body) or truncate
//                  (half the body).
//   --request-log  receives "<METHOD> <path>" for every request.
//
// It also serves the studio and version-distribution services and the
// exception file list (tests/support/fake_platform/studio_service.hpp), with
// the demo game "demo-game" and state kept while it runs:
//   --studio-access-token TOKEN   the bearer token the studio accepts
//                                 (default "studio-test-access-token").
//   --storage-credentials FILE    a JSON map with "bucket_name", "access_key",
//                                 "secret_key" and "region_name": the object
//                                 storage handed out by register and continue.
//   --studio-migration-code N     continue-check and finish answer N (4957,
//                                 4958) instead of their work.
//   --studio-access-code N        continue-check answers N (1003, 4701).
//
// It stops on SIGINT or SIGTERM.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <signal.h>

#include "support/fake_platform/certificates.hpp"
#include "support/fake_platform/fake_platform.hpp"
#include "support/fake_platform/studio_service.hpp"

namespace {

namespace fs = std::filesystem;

struct Settings {
  std::string package, public_key, output_dir, body, fault, request_log, port_file;
  std::string studio_access_token, storage_credentials;
  std::optional<long long> studio_migration_code, studio_access_code;
  int port = 18443;
  std::vector<int> statuses = {200};
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.string() + ".tmp";
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << content;
  fs::rename(temporary, path);
}

std::vector<int> parse_statuses(const std::string& text) {
  std::vector<int> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(std::stoi(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::runtime_error(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--package")
      s.package = value;
    else if (name == "--public-key")
      s.public_key = value;
    else if (name == "--output-dir")
      s.output_dir = value;
    else if (name == "--port")
      s.port = std::stoi(value);
    else if (name == "--port-file")
      s.port_file = value;
    else if (name == "--statuses")
      s.statuses = parse_statuses(value);
    else if (name == "--body")
      s.body = value;
    else if (name == "--fault")
      s.fault = value;
    else if (name == "--request-log")
      s.request_log = value;
    else if (name == "--studio-access-token")
      s.studio_access_token = value;
    else if (name == "--storage-credentials")
      s.storage_credentials = value;
    else if (name == "--studio-migration-code")
      s.studio_migration_code = std::stoll(value);
    else if (name == "--studio-access-code")
      s.studio_access_code = std::stoll(value);
    else
      throw std::runtime_error("unknown option " + name);
  }
  if (s.package.empty() || s.public_key.empty() || s.output_dir.empty()) {
    throw std::runtime_error("--package, --public-key and --output-dir are required");
  }
  if (!s.fault.empty() && s.fault != "drop" && s.fault != "truncate") {
    throw std::runtime_error("unknown --fault " + s.fault);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigtimedwait below, on every thread blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    const Settings settings = parse(argc, argv);
    const std::string payload = read_file(settings.body.empty() ? settings.package : settings.body);
    const fs::path out = settings.output_dir;
    fs::create_directories(out / "tls");
    const auto certificates = zepra::test::generate_test_certificates(out / "tls");
    fs::copy_file(certificates.ca_cert, out / "ca.pem", fs::copy_options::overwrite_existing);
    write_file(out / "updater-signing.pub",
               zepra::test::ed25519_public_pem_to_base64(read_file(settings.public_key)));

    zepra::test::FakePlatform platform(certificates.server_cert, certificates.server_key,
                                       settings.port);
    std::vector<zepra::test::ScriptedResponse> answers;
    for (const int status : settings.statuses) {
      zepra::test::ScriptedResponse answer;
      answer.status = status;
      answer.content_type = "application/zip";
      if (status >= 200 && status <= 299) {
        answer.body = payload;
        if (settings.fault == "drop") answer.fault = zepra::test::BodyFault::DROP;
        if (settings.fault == "truncate") answer.fault = zepra::test::BodyFault::TRUNCATE;
      } else {
        answer.body = "stand-in answer " + std::to_string(status);
        answer.content_type = "text/plain";
      }
      answers.push_back(std::move(answer));
    }
    platform.script("GET", "/tools/UploadTool/ZEPRAUpdater.zip", std::move(answers));

    // The studio and version-distribution services.
    zepra::test::StudioService studio(platform);
    if (!settings.studio_access_token.empty())
      studio.set_accepted_token(settings.studio_access_token);
    if (!settings.storage_credentials.empty()) {
      const auto file = nlohmann::json::parse(read_file(settings.storage_credentials));
      studio.set_storage_credentials({.bucket_name = file.at("bucket_name").get<std::string>(),
                                      .access_key = file.at("access_key").get<std::string>(),
                                      .secret_key = file.at("secret_key").get<std::string>(),
                                      .region_name = file.at("region_name").get<std::string>()});
    }
    studio.set_migration_code(settings.studio_migration_code);
    studio.set_access_code(settings.studio_access_code);
    if (!settings.port_file.empty())
      write_file(settings.port_file, std::to_string(platform.port()) + "\n");
    std::printf("zepra_local_platform: listening on %s\n", platform.origin().c_str());
    std::fflush(stdout);

    std::size_t logged = 0;
    const timespec tick{0, 20'000'000};
    for (;;) {
      const int received = sigtimedwait(&stop_signals, nullptr, &tick);
      const auto requests = platform.requests();
      if (!settings.request_log.empty() && requests.size() > logged) {
        std::ofstream log(settings.request_log, std::ios::app);
        for (; logged < requests.size(); ++logged) {
          log << requests[logged].method << ' ' << requests[logged].path << '\n';
        }
      }
      if (received > 0) break;
    }
    platform.stop();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zepra_local_platform: %s\n", error.what());
    return 2;
  }
}
