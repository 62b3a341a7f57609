// The upload engine as a program: the built ZEPRAUploaderCLICore, copied into
// a scratch folder, against the fake platform (sign-in and studio services)
// and the S3 gateway the tests share (a bucket of its own per test, reached
// through a proxy that logs every request).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/process.hpp"
#include "support/background_process.hpp"
#include "support/object_storage.hpp"
#include "support/sign_in_fixture.hpp"
#include "support/temp_dir.hpp"
#include "testing/fake_platform/fake_platform.hpp"
#include "testing/fake_platform/sign_in_service.hpp"
#include "testing/fake_platform/studio_service.hpp"
#include "uploader/util/storage/upload_records.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace zepra::uploader {
namespace {

using test::LocalObjectStorage;
using test::StudioService;

constexpr const char* USER = "dev@example.com";
constexpr const char* PASSWORD = "engine-test-password";
constexpr std::uint64_t PART = 256 * 1024;

class UploadEngineTest : public ::testing::Test {
 protected:
  UploadEngineTest()
      : sign_in_(server_, test::test_sign_in_service_options({{USER, PASSWORD}})),
        studio_(server_) {
    studio_.set_token_validator([this](std::string_view token) {
      return sign_in_.is_access_token_valid(std::string(token));
    });
    const auto& account = storage_->account();
    studio_.set_storage_credentials(
        {account.bucket, account.access_key, account.secret_key, account.region});
    fs::create_directories(install_);
    fs::copy_file(ZEPRA_ENGINE_PROGRAM, engine_);
    write_deployment_settings();
    write_config(8);
  }

  void write_deployment_settings() {
    nlohmann::ordered_json origins;
    nlohmann::ordered_json storage;
    nlohmann::ordered_json sign_in;
    for (const auto env : common::ALL_ZEPRA_ENVS) {
      const std::string name(common::to_string(env));
      storage[name] = storage_->endpoint();
      const auto& clients = test::test_sign_in_clients(env);
      sign_in["launcher_client_id"][name] = clients.launcher_client_id;
      sign_in["launcher_password_key"][name] = clients.launcher_password_key;
      sign_in["web_client_id"][name] = clients.web_client_id;
    }
    for (const char* service :
         {"cdn", "zepranet_external", "s_zepranet_external", "zepranet_internal", "studio"}) {
      for (const auto env : common::ALL_ZEPRA_ENVS) {
        origins[service][std::string(common::to_string(env))] = server_.origin();
      }
    }
    origins["storage"] = storage;
    nlohmann::ordered_json settings = {
        {"origins", origins},
        {"ca_bundle", storage_->ca_file().string()},
        {"updater_signing_public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"sign_in", sign_in}};
    std::ofstream(dir_ / "deployment.json") << settings.dump(4);
  }

  void write_config(int concurrency) {
    std::ofstream(install_ / "config.json") << nlohmann::json{
        {"upload",
         {{"part_size", PART},
          {"multipart_threshold", PART},
          {"concurrency", concurrency}}}}.dump();
  }

  std::vector<std::string> arguments(const fs::path& source,
                                     const std::string& password = PASSWORD) const {
    return {engine_.string(),
            "-e",
            "DEV",
            "-g",
            std::string(StudioService::DEMO_GAME_ID),
            "-s",
            source.string(),
            "-d",
            "Engine build",
            "-id",
            USER,
            "-pw",
            password,
            "-hp"};
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const {
    return {{"ZEPRA_DEPLOYMENT_SETTINGS", (dir_ / "deployment.json").string()},
            {"LOCALAPPDATA", std::nullopt},
            {"ZEPRA_DEV_RUN", std::nullopt},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"}};
  }

  platform::ProcessResult run(
      const std::vector<std::string>& argv,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) const {
    platform::ProcessOptions options;
    options.capture_output = true;
    options.environment = environment();
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return platform::run_process(argv, options);
  }

  // The environment that holds the engine at the `passing`-th passing of
  // `step` (see common/util/pause_point.hpp), with `pause_file_` as the sign.
  std::vector<std::pair<std::string, std::optional<std::string>>> pause_at(const std::string& step,
                                                                           int passing = 1) const {
    return {{"ZEPRA_PAUSE_AT", step + "#" + std::to_string(passing)},
            {"ZEPRA_PAUSE_FILE", pause_file_.string()}};
  }
  // Waits until the engine holds at its pause point.
  bool wait_for_pause() const {
    for (int i = 0; i < 12000; ++i) {
      if (fs::exists(pause_file_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // A build of small files and one file of many parts.
  fs::path make_build(const std::string& name, int small_files, std::uint64_t big_parts) {
    for (int i = 0; i < small_files; ++i) {
      dir_.write(
          name + "/Content/" + std::to_string(i % 9) + "/asset_" + std::to_string(i) + ".dat",
          std::string(static_cast<std::size_t>(1 + i * 53 % 4000),
                      static_cast<char>('A' + i % 26)));
    }
    std::string big;
    big.reserve(big_parts * PART);
    for (std::uint64_t i = 0; i < big_parts * PART - 77; ++i) {
      big.push_back(static_cast<char>((i * 2654435761u) >> 13));
    }
    dir_.write(name + "/Game.pak", big);
    return dir_ / name;
  }

  std::string engine_log() const {
    std::string out;
    const fs::path folder = install_ / "log" / std::string(StudioService::DEMO_GAME_ID);
    if (!fs::is_directory(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out += test::read_file(entry.path());
    return out;
  }

  // Successful part uploads of `key` that the storage saw, by part number.
  std::map<int, int> part_puts(const std::string& key) const {
    std::map<int, int> counts;
    for (const auto& request : storage_->requests()) {
      const std::string query = request["query"];
      const auto at = query.find("partNumber=");
      if (request["method"] == "PUT" &&
          request["path"] == "/" + storage_->account().bucket + "/" + key &&
          at != std::string::npos && request["status"] == 200) {
        ++counts[std::stoi(query.substr(at + 11))];
      }
    }
    return counts;
  }

  // Starts the engine without waiting for it; its output goes nowhere.
  pid_t spawn(
      std::vector<std::string> args,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) const {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "LOCALAPPDATA" || name == "ZEPRA_DEV_RUN") continue;
      env_text.push_back(entry);
    }
    env_text.push_back("ZEPRA_DEPLOYMENT_SETTINGS=" + (dir_ / "deployment.json").string());
    env_text.push_back("NO_PROXY=127.0.0.1,localhost");
    for (const auto& [name, value] : extra) env_text.push_back(name + "=" + value.value_or(""));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
  }

  std::vector<StudioService::Build> builds() const { return studio_.builds(); }

  // One storage per test: build ids start anew with every fake studio.
  std::unique_ptr<LocalObjectStorage> storage_ = std::make_unique<LocalObjectStorage>();
  test::TempDir dir_;
  fs::path install_ = dir_ / "install";
  fs::path engine_ = install_ / "ZEPRAUploaderCLICore";
  fs::path pause_file_ = dir_ / "paused";
  test::FakePlatform server_;
  test::FakeSignInService sign_in_;
  StudioService studio_;
};

TEST_F(UploadEngineTest, BuildArrivesByteIdenticalAndFinishesWithSuccess) {
  const fs::path source = make_build("game", 300, 6);
  const auto result = run(arguments(source));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error << engine_log();
  ASSERT_EQ(builds().size(), 1u);
  const auto build = builds()[0];
  EXPECT_EQ(build.status, "SUCCESS");
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source, build.build_id + "/", {}, &problems)) << problems;
  const auto objects = storage_->objects_by_boto3();
  ASSERT_TRUE(objects.contains(build.build_id + ".manifest.json"));

  const std::string log = engine_log();
  EXPECT_NE(log.find("Studio link: "), std::string::npos) << log;
  EXPECT_NE(log.find("/products/77/build/" + build.build_id), std::string::npos);
  // No password, token or storage secret in the log.
  for (const std::string& secret :
       {std::string(PASSWORD), storage_->account().secret_key, storage_->account().access_key}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  for (const auto& token : sign_in_.issued_access_tokens()) {
    EXPECT_EQ(log.find(token), std::string::npos);
  }
  // Signed out at the end; the records of the finished build are gone.
  EXPECT_EQ(sign_in_.open_sign_ins(), 0u);
  storage::UploadRecords records(install_ / ".uploaderdata");
  EXPECT_TRUE(records.load(build.build_id, fs::canonical(source).string()).empty());
}

TEST_F(UploadEngineTest, FailuresEndWithTheirStageResult) {
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;
    int code;
  };
  const Case cases[] = {
      {"empty source",
       [&] {
         fs::create_directories(dir_ / "empty");
         return dir_ / "empty";
       },
       2003},
      {"missing source", [&] { return dir_ / "missing"; }, 2},  // the parser refuses it
      {"exception-listed file",
       [&] {
         dir_.write("listed/Game.exe", "exe");
         dir_.write("listed/Game.pdb", "symbols");
         return dir_ / "listed";
       },
       2101},
      {"DRM library",
       [&] {
         studio_.set_exception_filelist(
             {{"exception_filelist", {"*.pdb"}}, {"drm_filelist", {"drm_core.dll"}}});
         dir_.write("drm/bin/DRM_Core.dll", "dll");
         return dir_ / "drm";
       },
       2102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t requests_before = storage_->requests().size();
    const auto result = run(arguments(c.prepare()));
    EXPECT_EQ(result.exit_code, c.code & 0xFF) << result.standard_output << result.standard_error;
    if (c.code > 255) {
      EXPECT_NE(engine_log().find("ended with result " + std::to_string(c.code)),
                std::string::npos);
    }
    EXPECT_EQ(storage_->requests().size(), requests_before);
  }
  EXPECT_TRUE(builds().empty());
}

TEST_F(UploadEngineTest, WrongStorageSecretFailsTheTransferAndFinishReportsIt) {
  auto credentials = studio_.storage_credentials();
  credentials.secret_key = "not-the-storage-secret";
  studio_.set_storage_credentials(credentials);
  dir_.write("small/a.txt", "a");
  dir_.write("small/b/c.txt", "c");
  const auto result = run(arguments(dir_ / "small"));
  EXPECT_EQ(result.exit_code, 3202 & 0xFF) << result.standard_output << engine_log();
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].status, "FAIL");
  EXPECT_EQ(builds()[0].error_code, 3202);
  EXPECT_EQ(engine_log().find("not-the-storage-secret"), std::string::npos);
  EXPECT_EQ(sign_in_.open_sign_ins(), 0u);
}

TEST_F(UploadEngineTest, KilledEngineResumesWithOnlyTheMissingParts) {
  write_config(1);
  const fs::path source = make_build("resume", 5, 40);
  const std::string source_key = fs::canonical(source).string();

  // Start the engine and kill it while it holds after its fifth stored part.
  const pid_t pid = spawn(arguments(source), pause_at("storage.part-recorded", 5));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_pause());
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the engine ended before it was killed";

  ASSERT_EQ(builds().size(), 1u);
  const std::string build_id = builds()[0].build_id;
  std::map<int, std::string> recorded;
  {
    storage::UploadRecords records(install_ / ".uploaderdata");
    const auto files = records.load(build_id, source_key);
    ASSERT_TRUE(files.count("Game.pak"));
    recorded = files.at("Game.pak").parts;
  }
  ASSERT_FALSE(recorded.empty());
  ASSERT_LT(recorded.size(), 40u);
  EXPECT_EQ(recorded.size(), 5u);  // one transfer at a time

  write_config(8);
  const auto result = run(arguments(source));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  EXPECT_NE(engine_log().find("Continuing the upload of build " + build_id), std::string::npos);
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].status, "SUCCESS");
  const auto puts = part_puts(build_id + "/Game.pak");
  for (int number = 1; number <= 40; ++number) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(puts.count(number));
    if (recorded.count(number)) {
      EXPECT_EQ(puts.at(number), 1);
    }
  }
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source, build_id + "/", {}, &problems)) << problems;
}

TEST_F(UploadEngineTest, InterruptStopsTheUploadAndTheNextRunGoesOn) {
  write_config(1);
  const fs::path source = make_build("interrupted", 2, 40);
  // Ctrl+C while the engine holds after its third stored part; it goes on
  // from there and meets the stop request.
  const pid_t pid = spawn(arguments(source), pause_at("storage.part-recorded", 3));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_pause());
  ::kill(pid, SIGINT);
  fs::remove(pause_file_);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << engine_log();  // STOPPED
  ASSERT_EQ(builds().size(), 1u);
  // Not finished: the build stays continuable.
  EXPECT_EQ(builds()[0].status, "IN_PROGRESS");
  EXPECT_EQ(sign_in_.open_sign_ins(), 0u);

  const auto result = run(arguments(source));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].status, "SUCCESS");
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source, builds()[0].build_id + "/", {}, &problems))
      << problems;
}

TEST_F(UploadEngineTest, UploadOutlastingTheTokenSucceedsThroughTheRefreshThread) {
  write_config(1);
  // Long enough for a register call (with its key generation) on a busy
  // machine.
  constexpr auto LIFETIME = std::chrono::milliseconds(4000);
  sign_in_.set_access_token_lifetime(LIFETIME);
  const fs::path source = make_build("long", 3, 3);
  platform::ProcessResult result;
  std::thread engine([&] { result = run(arguments(source), pause_at("storage.part-recorded")); });
  // The engine holds in the middle of the upload until the first token has
  // expired: everything after that needs a refreshed token.
  const bool paused = wait_for_pause();
  std::vector<std::string> tokens;
  for (int i = 0; paused && i < 6000; ++i) {
    tokens = sign_in_.issued_access_tokens();
    if (!tokens.empty() && !sign_in_.is_access_token_valid(tokens.front())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fs::remove(pause_file_);
  engine.join();
  ASSERT_TRUE(paused) << result.standard_output << engine_log();
  ASSERT_FALSE(tokens.empty());
  EXPECT_FALSE(sign_in_.is_access_token_valid(tokens.front()));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].status, "SUCCESS");
  // The finish call came after the first token had expired: only a refreshed
  // token could make it.
  EXPECT_GT(sign_in_.issued_access_tokens().size(), 1u);
}

// The whole flow: the command downloads the updater from the local platform
// stand-in, the updater installs the engine, and the engine uploads the build
// into the storage.
class UploadFlowEndToEnd : public ::testing::Test {
 protected:
  UploadFlowEndToEnd() {
    fs::create_directories(install_);
    fs::copy_file(ZEPRA_CLI_PROGRAM, install_ / "ZEPRAUploaderCLI");
#if defined(ZEPRA_UPDATER_FETCH_MODULE_PATH)
    // The download module that the command loads to fetch the updater.
    fs::copy_file(ZEPRA_UPDATER_FETCH_MODULE_PATH,
                  install_ / fs::path(ZEPRA_UPDATER_FETCH_MODULE_PATH).filename());
#endif
    nlohmann::ordered_json sign_in;
    for (const auto env : common::ALL_ZEPRA_ENVS) {
      const std::string name(common::to_string(env));
      const auto& clients = test::test_sign_in_clients(env);
      sign_in["launcher_client_id"][name] = clients.launcher_client_id;
      sign_in["launcher_password_key"][name] = clients.launcher_password_key;
      sign_in["web_client_id"][name] = clients.web_client_id;
    }
    std::ofstream(settings_file_) << nlohmann::ordered_json{{"sign_in", sign_in}}.dump();
    // The bucket that register hands out, made by the storage below.
    const test::ObjectStorageAccount account = test::new_storage_account();
    std::ofstream(dir_ / "storage.json") << nlohmann::json{
        {"bucket_name", account.bucket},
        {"access_key", account.access_key},
        {"secret_key", account.secret_key},
        {"region_name", account.region}}.dump();
    const fs::path out = dir_ / "local-platform";
    stand_in_.emplace(std::vector<std::string>{
        ZEPRA_LOCAL_PLATFORM_PROGRAM, "--package", ZEPRA_UPDATER_PACKAGE, "--public-key",
        ZEPRA_UPDATER_PUBLIC_KEY, "--output-dir", out.string(), "--port", "0", "--port-file",
        (dir_ / "port").string(), "--deployment-settings", settings_file_.string(),
        "--storage-credentials", (dir_ / "storage.json").string()});
    for (int i = 0; i < 4000 && !fs::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!fs::exists(dir_ / "port"))
      throw std::runtime_error("local platform stand-in did not start");
    const std::string origin =
        "https://127.0.0.1:" + std::to_string(std::stoi(test::read_file(dir_ / "port")));
    // The storage's proxy serves with the stand-in's certificate, as in the demo.
    storage_ = std::make_unique<LocalObjectStorage>(
        account, test::ObjectStorageTls{out / "tls" / "server.pem", out / "tls" / "server.key",
                                        out / "ca.pem"});
    nlohmann::ordered_json origins;
    for (const char* service : {"cdn", "zepranet_external", "s_zepranet_external",
                                "zepranet_internal", "studio", "storage"}) {
      for (const auto env : common::ALL_ZEPRA_ENVS) {
        origins[service][std::string(common::to_string(env))] =
            std::string(service) == "storage" ? storage_->endpoint() : origin;
      }
    }
    std::ofstream(settings_file_) << nlohmann::ordered_json{
        {"origins", origins},
        {"ca_bundle", (out / "ca.pem").string()},
        {"updater_signing_public_key_file", (out / "updater-signing.pub").string()},
        {"sign_in", sign_in}}.dump(4);
  }

  std::vector<std::string> command(const fs::path& source) const {
    return {(install_ / "ZEPRAUploaderCLI").string(),
            "-g",
            "demo-game",
            "-s",
            source.string(),
            "-d",
            "Full flow",
            "-id",
            "demo@example.com",
            "-pw",
            "demo-password",
            "-hp"};
  }

  platform::ProcessResult run(
      const std::vector<std::string>& argv,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) const {
    platform::ProcessOptions options;
    options.capture_output = true;
    options.environment = {{"ZEPRA_DEPLOYMENT_SETTINGS", settings_file_.string()},
                           {"LOCALAPPDATA", std::nullopt},
                           {"ZEPRA_DEV_RUN", std::nullopt},
                           {"NO_PROXY", "127.0.0.1,localhost"},
                           {"no_proxy", "127.0.0.1,localhost"}};
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return platform::run_process(argv, options);
  }

  // The engine's log lines of every run so far.
  std::string engine_log() const {
    std::string out;
    const fs::path folder = engine_dir_ / "log" / "demo-game";
    if (!fs::is_directory(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out += test::read_file(entry.path());
    return out;
  }

  test::TempDir dir_;
  fs::path install_ = dir_ / "install";
  fs::path engine_dir_ = install_ / "ZEPRAUploaderCLICore";
  fs::path settings_file_ = dir_ / "deployment.json";
  std::optional<test::BackgroundProcess> stand_in_;
  std::unique_ptr<LocalObjectStorage> storage_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(UploadFlowEndToEnd, CommandUpdaterAndEngineEndWithTheFilesInTheStorage) {
  dir_.write("build/Game.exe", std::string(700000, 'x'));
  dir_.write("build/Content/a.pak", "content a");
  dir_.write("build/Content/b.pak", std::string(1 << 20, 'b'));
  const auto result = run(command(dir_ / "build"));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
  EXPECT_NE(result.standard_output.find("Studio link: "), std::string::npos);
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(dir_ / "build", "B000001/", {}, &problems)) << problems;
  EXPECT_TRUE(storage_->objects_by_boto3().contains("B000001.manifest.json"));
  // The engine runs from a checked in-memory copy, yet its root is its own
  // folder: its log and its upload records are there, with its version.
  EXPECT_TRUE(fs::is_directory(engine_dir_ / "log" / "demo-game"));
  EXPECT_TRUE(fs::exists(engine_dir_ / ".uploaderdata"));
  EXPECT_NE(result.standard_output.find("Using root directory: " + engine_dir_.string()),
            std::string::npos)
      << result.standard_output;
}

// A request to end sent to the command alone reaches the engine, which stops
// its transfers where they are and ends with STOPPED, the command with it; a
// command killed outright leaves the engine SIGTERM from the system, which
// stops it the same way. Either way the build is not finished, and the next
// run of the command goes on with it to the end (an unfinished build of the
// game that the records do not hold is aborted and a new one registered, so
// each case has a build of its own).
TEST_F(UploadFlowEndToEnd, RequestToEndStopsTheEngineAndTheNextRunFinishesTheBuild) {
  constexpr int PARTS = 8;
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGKILL, "SIGKILL"}};
  const fs::path pid_file = dir_ / "pid";
  const fs::path pause_file = dir_ / "paused";
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 12000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  int build = 0;
  for (const auto& [signal, name] : cases) {
    SCOPED_TRACE(name);
    ++build;
    const std::string build_id = "B00000" + std::to_string(build);
    // One transfer at a time, so that the stop comes with parts still to send.
    fs::create_directories(engine_dir_);
    std::ofstream(engine_dir_ / "config.json") << nlohmann::json{
        {"upload",
         {{"part_size", PART},
          {"multipart_threshold", PART},
          {"concurrency", 1}}}}.dump();
    const fs::path source = dir_ / ("build-" + std::string(name));
    dir_.write("build-" + std::string(name) + "/Game.pak",
               std::string(PARTS * PART - 5, static_cast<char>('a' + build)));
    fs::remove(pid_file);
    auto argv = command(source);
    argv.insert(argv.begin(),
                {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec \"$0\" \"$@\""});
    const std::string before = engine_log();
    const std::size_t received = count_of(before, "[WARNING] Received ");
    const std::size_t ended = count_of(before, "ended with result 2.");
    platform::ProcessResult stopped;
    std::thread first([&] {
      stopped = run(argv, {{"ZEPRA_PAUSE_AT", "storage.part-recorded#3"},
                           {"ZEPRA_PAUSE_FILE", pause_file.string()}});
    });
    // The engine holds after its third stored part; the signal goes to the
    // command, and the engine goes on once it has the request.
    const bool paused = wait_until([&] { return fs::exists(pause_file); });
    if (paused) ::kill(std::stoi(test::read_file(pid_file)), signal);
    const bool told = paused && wait_until([&] {
                        return count_of(engine_log(), "[WARNING] Received ") > received;
                      });
    fs::remove(pause_file);
    const bool engine_ended =
        wait_until([&] { return count_of(engine_log(), "ended with result 2.") > ended; });
    first.join();
    ASSERT_TRUE(paused) << stopped.standard_output;
    ASSERT_TRUE(told) << engine_log();
    ASSERT_TRUE(engine_ended) << engine_log();
    const std::string seen = signal == SIGKILL ? "SIGTERM" : name;
    EXPECT_NE(engine_log().find("[WARNING] Received " + seen + ": stopping the upload"),
              std::string::npos);
    EXPECT_EQ(stopped.exit_code, signal == SIGKILL ? 128 + SIGKILL : 2) << stopped.standard_output;
    // Not the whole file, and no manifest: the build was not finished.
    std::size_t parts = 0;
    for (const auto& request : storage_->requests()) {
      if (request["method"] == "PUT" &&
          request["path"] == "/" + storage_->account().bucket + "/" + build_id + "/Game.pak" &&
          request["status"] == 200) {
        ++parts;
      }
    }
    EXPECT_LT(parts, static_cast<std::size_t>(PARTS));
    EXPECT_FALSE(storage_->objects_by_boto3().contains(build_id + ".manifest.json"));

    // Going on is the same whatever stopped the engine: once is enough.
    if (signal != SIGKILL) continue;
    const auto resumed = run(command(source));
    ASSERT_EQ(resumed.exit_code, 0) << resumed.standard_output;
    EXPECT_NE(resumed.standard_output.find("Continuing the upload of build " + build_id),
              std::string::npos)
        << resumed.standard_output;
    std::string problems;
    EXPECT_TRUE(storage_->holds_exactly(source, build_id + "/", {}, &problems)) << problems;
  }
}

}  // namespace
}  // namespace zepra::uploader
