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
// Sign-in and client policy (served when --deployment-settings is given):
//
//   [--deployment-settings FILE] [--demo-user ID] [--demo-password TEXT]
//   [--token-lifetime SECONDS] [--script METHOD:PATH:ANSWERS]...
//
//   --deployment-settings  the settings file whose "sign_in" section names the
//                  launcher and web clients (and the launcher password keys)
//                  that the sign-in service accepts. The studio then also
//                  takes the access tokens the sign-in service holds valid.
//   --demo-user, --demo-password  the one account (default
//                  "demo@example.com" / "demo-password").
//   --token-lifetime  seconds an access token lives (default 90, so that a
//                  run of a few minutes shows the refresh thread at work).
//   --script       faults in front of a route, e.g.
//                  POST:/sign/v2.1/pc/signin:503,503,service: successive
//                  answers, the last repeating; a number answers with that
//                  status, "service" is the service's own answer, "hang" never
//                  answers, "truncate" sends half of the service's answer.
// It also serves the studio and version-distribution services and the
// exception file list (tests/testing/fake_platform/studio_service.hpp), with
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
// It stops on SIGINT or SIGTERM (on Windows: Ctrl+C, or when terminated).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <signal.h>

#include "platform/process_info.hpp"
#include "testing/fake_platform/certificates.hpp"
#include "testing/fake_platform/fake_platform.hpp"
#include "testing/fake_platform/sign_in_service.hpp"
#include "testing/fake_platform/studio_service.hpp"

namespace {

namespace fs = std::filesystem;

struct Settings {
  std::string package, public_key, output_dir, body, fault, request_log, port_file;
  std::string studio_access_token, storage_credentials;
  std::optional<long long> studio_migration_code, studio_access_code;
  int port = 18443;
  std::vector<int> statuses = {200};
  // Sign-in and client policy.
  std::string deployment_settings;
  std::string demo_user = "demo@example.com", demo_password = "demo-password";
  int token_lifetime_seconds = 90;
  std::vector<std::string> scripts;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // One bulk read: bodies of a hundred megabytes serve the large-package tests.
  std::string content(static_cast<std::size_t>(fs::file_size(path)), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return content;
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

// `args` in UTF-8, program word first. (Paths are taken in the system's own
// narrow form: on Windows they must be ASCII.)
Settings parse(const std::vector<std::string>& args) {
  Settings s;
  const std::size_t count = args.size();
  for (std::size_t i = 1; i < count; ++i) {
    const std::string name = args[i];
    if (i + 1 >= count) throw std::runtime_error(name + " needs a value");
    const std::string value = args[++i];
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
    else if (name == "--deployment-settings")
      s.deployment_settings = value;
    else if (name == "--demo-user")
      s.demo_user = value;
    else if (name == "--demo-password")
      s.demo_password = value;
    else if (name == "--token-lifetime")
      s.token_lifetime_seconds = std::stoi(value);
    else if (name == "--script")
      s.scripts.push_back(value);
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

// The sign-in and client-policy services, with the clients of the settings
// file's "sign_in" section and the one demo account.
std::unique_ptr<zepra::test::FakeSignInService> serve_sign_in(zepra::test::FakePlatform& platform,
                                                              const Settings& settings) {
  if (settings.deployment_settings.empty()) return nullptr;
  const auto root = nlohmann::json::parse(read_file(settings.deployment_settings));
  if (!root.contains("sign_in")) {
    throw std::runtime_error(settings.deployment_settings + " has no \"sign_in\" section");
  }
  const auto& sign_in = root.at("sign_in");
  zepra::test::SignInServiceOptions options;
  for (const auto& [env, client_id] : sign_in.at("launcher_client_id").items()) {
    options.clients.push_back({client_id.get<std::string>(), "Launcher",
                               sign_in.at("launcher_password_key").at(env).get<std::string>()});
  }
  for (const auto& [env, client_id] : sign_in.at("web_client_id").items()) {
    options.clients.push_back({client_id.get<std::string>(), "Portal Web", std::nullopt});
  }
  options.accounts.push_back({settings.demo_user, settings.demo_password});
  options.access_token_lifetime = std::chrono::seconds(settings.token_lifetime_seconds);
  return std::make_unique<zepra::test::FakeSignInService>(platform, std::move(options));
}

// "METHOD:PATH:ANSWERS" in front of a route.
void script_route(zepra::test::FakePlatform& platform, const std::string& spec) {
  const std::size_t first = spec.find(':');
  const std::size_t last = spec.rfind(':');
  if (first == std::string::npos || last == first) {
    throw std::runtime_error("--script needs METHOD:PATH:ANSWERS, not " + spec);
  }
  std::vector<zepra::test::ScriptedResponse> answers;
  std::size_t start = last + 1;
  for (;;) {
    const std::size_t comma = spec.find(',', start);
    const std::string item = spec.substr(start, comma - start);
    zepra::test::ScriptedResponse answer;
    if (item == "service") {
      answer.from_handler = true;
    } else if (item == "hang") {
      answer.hang = true;
    } else if (item == "truncate") {
      answer.from_handler = true;
      answer.fault = zepra::test::BodyFault::TRUNCATE;
    } else {
      answer.status = std::stoi(item);
      answer.body = "stand-in answer " + item;
      answer.content_type = "text/plain";
    }
    answers.push_back(std::move(answer));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  platform.script(spec.substr(0, first), spec.substr(first + 1, last - first - 1),
                  std::move(answers));
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // Signals are taken by sigtimedwait below, on every thread blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

  try {
    const Settings settings = parse(zepra::platform::main_arguments(argc, argv));
    const std::string payload = read_file(settings.body.empty() ? settings.package : settings.body);
    const fs::path out = settings.output_dir;
    fs::create_directories(out / "tls");
    const auto certificates = zepra::test::generate_test_certificates(out / "tls");
    // Written anew, not copied over: libstdc++'s copy_file with
    // overwrite_existing fails on Windows when the file exists.
    write_file(out / "ca.pem", read_file(certificates.ca_cert.string()));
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
    const auto sign_in_service = serve_sign_in(platform, settings);
    if (sign_in_service) {
      // The studio also takes the access tokens that the sign-in service
      // issued and still holds valid.
      const std::string accepted =
          settings.studio_access_token.empty()
              ? std::string(zepra::test::StudioService::DEFAULT_ACCESS_TOKEN)
              : settings.studio_access_token;
      studio.set_token_validator(
          [accepted, service = sign_in_service.get()](std::string_view token) {
            return token == accepted || service->is_access_token_valid(std::string(token));
          });
    }
    for (const std::string& spec : settings.scripts) script_route(platform, spec);
    // Each request goes into the log as it arrives, so that the log is whole
    // whenever the program ends (on Windows it is ended from outside).
    std::ofstream request_log;
    if (!settings.request_log.empty()) {
      request_log.open(settings.request_log, std::ios::app);
      platform.on_request([&request_log](const zepra::test::RecordedRequest& request) {
        request_log << request.method << ' ' << request.path << '\n' << std::flush;
      });
    }
    if (!settings.port_file.empty())
      write_file(settings.port_file, std::to_string(platform.port()) + "\n");
    std::printf("zepra_local_platform: listening on %s\n", platform.origin().c_str());
    std::fflush(stdout);

#if defined(_WIN32)
    // Windows ends the program from outside (Ctrl+C, TerminateProcess).
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#else
    for (;;) {
      if (sigwaitinfo(&stop_signals, nullptr) > 0) break;
    }
#endif
    platform.stop();
    platform.on_request(nullptr);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zepra_local_platform: %s\n", error.what());
    return 2;
  }
}
