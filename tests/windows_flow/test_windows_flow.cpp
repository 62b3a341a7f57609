// The whole flow as a Windows user meets it: the Windows ZEPRAUploaderCLI.exe
// runs under Wine (scripts/wine-run.sh) from an install folder whose name
// holds Korean letters and a space, against the Linux stand-in platform and
// the Linux S3 gateway of the tests on loopback. It downloads the Windows
// updater package (the Windows stand-in updater and the signed Windows
// engine), checks and runs the updater, then checks and runs the engine,
// which signs in and uploads a build whose file names hold Korean letters.
//
// This program is native; it takes the Windows build tree from
// ZEPRA_WINDOWS_BUILD and is skipped without it (scripts/test.sh sets it in
// its Windows stage). Its tests run one at a time: they share that build
// tree's Wine prefix, and with it the Wine user's LOCALAPPDATA, which each
// test empties of the programs' folders first.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include "common/data/zepra_env.hpp"
#include "platform/process.hpp"
#include "support/background_process.hpp"
#include "support/object_storage.hpp"
#include "support/sign_in_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "uploader/util/updater/package_extractor.hpp"

namespace zepra::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* PASSWORD = "demo-password";
constexpr std::uint64_t PART = 64 * 1024;  // the tests' gateway takes parts this small

// The Windows build tree, or empty.
fs::path windows_build() {
  const char* dir = std::getenv("ZEPRA_WINDOWS_BUILD");
  return dir && *dir ? fs::absolute(dir) : fs::path();
}

// `path` as a Windows program under Wine names it (drive Z: is the root).
std::string wine_path(const fs::path& path) { return "Z:" + path.string(); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class WindowsFlowUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    build_ = windows_build();
    if (build_.empty()) GTEST_SKIP() << "ZEPRA_WINDOWS_BUILD names no Windows build tree";
    cli_ = build_ / "src" / "apps" / "ZEPRAUploaderCLI.exe";
    ASSERT_TRUE(fs::exists(cli_)) << cli_;
    prefix_ = build_ / "wineprefix";
    // Wine sets LOCALAPPDATA from its own profile, whatever the environment says.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    local_app_data_ = prefix_ / "drive_c" / "users" / user->pw_name / "AppData" / "Local";
    for (const char* folder : {"ZEPRAUploaderCLI", "ZEPRAUploaderCLICore"}) {
      fs::remove_all(local_app_data_ / folder);
    }

    install_ = dir_ / "업로드 도구";
    fs::create_directories(install_);
    fs::copy_file(cli_, install_ / "ZEPRAUploaderCLI.exe");
    fs::copy_file(build_ / "src" / "apps" / "uploader_run_config_example.yaml",
                  install_ / "uploader_run_config_example.yaml");
    source_ = dir_ / "게임 빌드";
    dir_.write("게임 빌드/Game.exe", std::string(300000, 'x'));
    dir_.write("게임 빌드/데이터/맵 01.pak", std::string(std::size_t{1} << 20, 'm'));
    dir_.write("게임 빌드/데이터/설정.ini", "[게임]\r\n이름=데모\r\n");
    dir_.write("게임 빌드/빈 파일.txt", "");

    // The engine's settings in its root: small parts, so that a file has many.
    dir_.write(
        "config.json",
        nlohmann::json{
            {"upload", {{"part_size", PART}, {"multipart_threshold", PART}, {"concurrency", 1}}}}
            .dump());
    fs::create_directories(local_app_data_ / "ZEPRAUploaderCLICore");
    fs::copy_file(dir_ / "config.json", local_app_data_ / "ZEPRAUploaderCLICore" / "config.json");

    serve(build_ / "updater-package" / "ZEPRAUpdater.zip");
  }

  // The prefix's processes end with the tests (Wine's services would linger
  // for a minute); each test meets the services of the one before.
  static void TearDownTestSuite() {
    const fs::path build = windows_build();
    if (build.empty()) return;
    platform::ProcessOptions options;
    options.environment = {{"WINEPREFIX", (build / "wineprefix").string()}};
    for (const char* server : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"}) {
      if (fs::exists(server)) {
        platform::run_process({server, "-k"}, options);
        break;
      }
    }
  }

  // Starts the stand-in platform and the storage's proxy, and writes the
  // deployment settings beside the command, as a Windows user installs them.
  void serve(const fs::path& package) {
    Json sign_in;
    for (const auto env : common::ALL_ZEPRA_ENVS) {
      const std::string name(common::to_string(env));
      const auto& clients = test_sign_in_clients(env);
      sign_in["launcher_client_id"][name] = clients.launcher_client_id;
      sign_in["launcher_password_key"][name] = clients.launcher_password_key;
      sign_in["web_client_id"][name] = clients.web_client_id;
    }
    const fs::path settings = install_ / "deployment.json";
    std::ofstream(settings) << Json{{"sign_in", sign_in}}.dump();
    account_ = new_storage_account();
    dir_.write("storage.json", nlohmann::json{{"bucket_name", account_.bucket},
                                              {"access_key", account_.access_key},
                                              {"secret_key", account_.secret_key},
                                              {"region_name", account_.region}}
                                   .dump());
    const fs::path out = install_ / "local-platform";
    fs::remove(dir_ / "port");
    platform_.emplace(std::vector<std::string>{
        ZEPRA_LOCAL_PLATFORM_PROGRAM, "--package", package.string(), "--public-key",
        (build_ / "updater-package" / "updater-signing-public.pem").string(), "--output-dir",
        out.string(), "--port", "0", "--port-file", (dir_ / "port").string(),
        "--deployment-settings", settings.string(), "--storage-credentials",
        (dir_ / "storage.json").string()});
    const std::string origin =
        "https://127.0.0.1:" +
        std::to_string(wait_for_port_file(dir_ / "port", "the local platform stand-in"));
    // The storage's proxy serves with the stand-in's certificate, as in the demo.
    storage_.emplace(account_, ObjectStorageTls{out / "tls" / "server.pem",
                                                out / "tls" / "server.key", out / "ca.pem"});
    Json origins;
    for (const char* service : {"cdn", "zepranet_external", "s_zepranet_external",
                                "zepranet_internal", "studio", "storage"}) {
      for (const auto env : common::ALL_ZEPRA_ENVS) {
        origins[service][std::string(common::to_string(env))] =
            std::string(service) == "storage" ? storage_->endpoint() : origin;
      }
    }
    // Relative to the settings file: the install folder.
    std::ofstream(settings) << Json{
        {"origins", origins},
        {"ca_bundle", "local-platform/ca.pem"},
        {"updater_signing_public_key_file", "local-platform/updater-signing.pub"},
        {"sign_in", sign_in}}.dump(4);
  }

  // The Windows updater package with one byte added to its engine, whose
  // signature no longer matches.
  fs::path tampered_package() const {
    const TempDir unpacked;
    uploader::updater::extract_zip_package(build_ / "updater-package" / "ZEPRAUpdater.zip",
                                           unpacked.path());
    ZipBuilder zip;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked.path())) {
      if (!entry.is_regular_file()) continue;
      std::string content = read_file(entry.path());
      const std::string name = fs::relative(entry.path(), unpacked.path()).generic_string();
      if (name == "ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe") content += 'x';
      zip.file(name, std::move(content), 0755);
    }
    const fs::path out = dir_ / "tampered.zip";
    zip.write(out);
    return out;
  }

  // Ends the engine as Windows would, with TerminateProcess and exit code 1
  // (tests/programs/end_process.cpp).
  void terminate_engine() const {
    platform::ProcessOptions options;
    options.capture_output = true;
    options.environment = {{"WINEPREFIX", prefix_.string()}};
    const auto result = platform::run_process(
        {(fs::path(ZEPRA_SOURCE_DIR) / "scripts" / "wine-run.sh").string(),
         (build_ / "tests" / "zepra_end_process.exe").string(), "ZEPRAUploaderCLICore.exe", "1"},
        options);
    EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
  }

  // Runs the command under Wine; `extra` adds to its environment.
  platform::ProcessResult run(
      const std::string& password = PASSWORD,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) const {
    platform::ProcessOptions options;
    options.capture_output = true;
    options.environment = {{"WINEPREFIX", prefix_.string()},
                           {"ZEPRA_PASSWORD", password},
                           {"ZEPRA_DEPLOYMENT_SETTINGS", std::nullopt},
                           {"ZEPRA_DEV_RUN", std::nullopt},
                           {"NO_PROXY", "127.0.0.1,localhost"},
                           {"no_proxy", "127.0.0.1,localhost"}};
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return platform::run_process(
        {fs::path(ZEPRA_SOURCE_DIR) / "scripts" / "wine-run.sh",
         (install_ / "ZEPRAUploaderCLI.exe").string(), "-g", "demo-game", "-s", wine_path(source_),
         "-d", "윈도우 빌드", "-id", "demo@example.com", "-hp"},
        options);
  }

  fs::path engine() const { return install_ / "ZEPRAUploaderCLICore" / "ZEPRAUploaderCLICore.exe"; }
  fs::path core_root() const { return local_app_data_ / "ZEPRAUploaderCLICore"; }

  // The text of every log file below `folder`.
  static std::string logs_in(const fs::path& folder) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".log") out += read_file(it->path());
    }
    return out;
  }

  // Everything the run printed and logged, for failure messages.
  std::string story(const platform::ProcessResult& result) const {
    return result.standard_output + result.standard_error + logs_in(core_root() / "log");
  }

  TempDir dir_;
  fs::path build_, cli_, prefix_, local_app_data_, install_, source_;
  ObjectStorageAccount account_;
  std::optional<BackgroundProcess> platform_;
  std::optional<LocalObjectStorage> storage_;
};

TEST_F(WindowsFlowUnderWine, UploadsTheBuildFromAFolderWithKoreanLettersAndASpace) {
  const auto result = run();
  ASSERT_EQ(result.exit_code, 0) << story(result);
  EXPECT_TRUE(contains(result.standard_output, "Studio link: ")) << result.standard_output;
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source_, "B000001/", {}, &problems)) << problems;
  EXPECT_TRUE(storage_->objects_by_boto3().contains("B000001.manifest.json"));

  // What the updater installed beside the command, and nothing else there:
  // the logs and the store are under LOCALAPPDATA.
  EXPECT_TRUE(fs::exists(install_ / "ZEPRAUpdater" / "ZEPRAUpdater.exe"));
  EXPECT_TRUE(fs::exists(engine()));
  EXPECT_TRUE(fs::exists(engine().string() + ".sig"));
  EXPECT_FALSE(fs::exists(install_ / "log"));
  EXPECT_FALSE(fs::exists(install_ / "ZEPRAUploaderCLICore" / "log"));
  EXPECT_FALSE(fs::exists(install_ / "ZEPRAUpdater.zip"));
  const std::string command_log =
      logs_in(local_app_data_ / "ZEPRAUploaderCLI" / "log" / "demo-game");
  EXPECT_TRUE(contains(command_log, "Successfully setup ZEPRA Updater.")) << command_log;
  const std::string engine_log = logs_in(core_root() / "log" / "demo-game");
  EXPECT_TRUE(contains(engine_log, "ZEPRAUploaderCLICore ended with result 0 (OK).")) << engine_log;
  EXPECT_TRUE(fs::exists(core_root() / ".uploaderdata"));
  // The build's Korean names reached the log whole (UTF-8), and no password.
  EXPECT_TRUE(contains(engine_log, "맵 01.pak") || contains(engine_log, "게임 빌드")) << engine_log;
  EXPECT_FALSE(contains(command_log + engine_log + result.standard_output, PASSWORD));
}

TEST_F(WindowsFlowUnderWine, TamperedEngineIsRefusedWith1906AndNeverRuns) {
  platform_.reset();
  storage_.reset();
  serve(tampered_package());
  const auto result = run();
  // A Linux parent sees the low 8 bits of a Windows exit code; the log names it whole.
  EXPECT_EQ(result.exit_code, 1906 & 0xFF) << story(result);
  EXPECT_TRUE(
      contains(result.standard_output, "ZEPRAUploaderCLICore.exe: signature does not match"))
      << result.standard_output;
  EXPECT_TRUE(contains(logs_in(local_app_data_ / "ZEPRAUploaderCLI" / "log"), "1906"));
  EXPECT_FALSE(fs::exists(core_root() / "log")) << "the tampered engine ran";
}

TEST_F(WindowsFlowUnderWine, WrongPasswordEndsWithTheSignInResult) {
  const auto result = run("not-the-password");
  // AUTH_MANAGER_SIGN_IN_CANNOT_RETRY_REQUEST: the service refused the credentials.
  EXPECT_EQ(result.exit_code, 10102 & 0xFF) << story(result);
  // The whole code and its cause, learnt from the engine's events.
  EXPECT_TRUE(contains(result.standard_output,
                       "ZEPRA Uploader CLI Core result: FAILED (exit code 10102, "
                       "AUTH_MANAGER_SIGN_IN_CANNOT_RETRY_REQUEST): sign in: code "))
      << result.standard_output;
  EXPECT_TRUE(contains(logs_in(core_root() / "log"),
                       "ZEPRAUploaderCLICore ended with result 10102 "
                       "(AUTH_MANAGER_SIGN_IN_CANNOT_RETRY_REQUEST): sign in: "));
  EXPECT_TRUE(storage_->objects_by_boto3().empty());
}

TEST_F(WindowsFlowUnderWine, EngineKilledPartWayResumesOnTheNextRun) {
  // Held after its fifth stored part of "맵 01.pak" (16 parts), then killed.
  const fs::path pause_file = dir_ / "paused";
  platform::ProcessResult killed;
  std::thread first([&] {
    killed = run(PASSWORD, {{"ZEPRA_PAUSE_AT", "storage.part-recorded#5"},
                            {"ZEPRA_PAUSE_FILE", wine_path(pause_file)}});
  });
  for (int i = 0; i < 24000 && !fs::exists(pause_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool paused = fs::exists(pause_file);
  if (paused) terminate_engine();
  first.join();
  ASSERT_TRUE(paused) << story(killed);
  // The engine's exit code, 1, passed on.
  EXPECT_EQ(killed.exit_code, 1) << story(killed);
  EXPECT_TRUE(
      contains(killed.standard_output, "ZEPRA Uploader CLI Core result: FAILED (exit code 1)"))
      << killed.standard_output;
  const std::size_t parts_before = storage_->requests().size();

  const auto result = run();
  ASSERT_EQ(result.exit_code, 0) << story(result);
  EXPECT_TRUE(contains(logs_in(core_root() / "log"), "Continuing the upload of build B000001"))
      << story(result);
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source_, "B000001/", {}, &problems)) << problems;
  // The parts stored before the kill were not sent again.
  int sent_again = 0;
  const auto requests = storage_->requests();
  for (std::size_t i = parts_before; i < requests.size(); ++i) {
    const auto& request = requests[i];
    if (request.at("method") != "PUT" ||
        !request.at("path").get<std::string>().ends_with("맵 01.pak")) {
      continue;
    }
    const std::string query = request.at("query").get<std::string>();
    const auto at = query.find("partNumber=");
    if (at != std::string::npos && std::atoi(query.c_str() + at + 11) <= 5) ++sent_again;
  }
  EXPECT_EQ(sent_again, 0);
}

}  // namespace
}  // namespace zepra::test
