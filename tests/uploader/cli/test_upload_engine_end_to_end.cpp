// The upload engine as a program: the built ZEPRAUploaderCLICore, copied into
// a scratch folder, against the fake platform (sign-in and studio services)
// and the S3 gateway the tests share (a bucket of its own per test, reached
// through a proxy that logs every request).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/background_process.hpp"
#include "support/event_lines.hpp"
#include "support/object_storage.hpp"
#include "support/sign_in_fixture.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"
#include "testing/fake_platform/fake_platform.hpp"
#include "testing/fake_platform/sign_in_service.hpp"
#include "testing/fake_platform/studio_service.hpp"
#include "uploader/util/storage/build_manifest.hpp"
#include "uploader/util/storage/s3_client.hpp"
#include "uploader/util/storage/source_tree.hpp"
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

  // Without `with_storage` the settings name no storage origin: the engine
  // then makes the provider's regional endpoint from the region it is given.
  void write_deployment_settings(bool with_storage = true) {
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
    if (with_storage) origins["storage"] = storage;
    nlohmann::ordered_json settings = {
        {"origins", origins},
        {"ca_bundle", storage_->ca_file().string()},
        {"updater_signing_public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"sign_in", sign_in}};
    std::ofstream(dir_ / "deployment.json") << settings.dump(4);
  }

  // The engine's `upload` settings: `extra` adds to (or replaces) the part
  // size, threshold and concurrency.
  // `api_attempts` > 0 sets the attempts of every platform call.
  void write_config(int concurrency, const nlohmann::json& extra = nlohmann::json::object(),
                    int api_attempts = 0) {
    nlohmann::json upload = {
        {"part_size", PART}, {"multipart_threshold", PART}, {"concurrency", concurrency}};
    upload.update(extra);
    nlohmann::json config = {{"upload", upload}};
    if (api_attempts > 0) config["api"] = {{"max_retry_count", api_attempts}};
    std::ofstream(install_ / "config.json") << config.dump();
  }

  // Takes a storage of its own, on `gateway`, in place of the shared one.
  void use_storage(const test::ObjectStorageGateway& gateway, double upstream_timeout) {
    const auto& info = gateway.info();
    storage_ = std::make_unique<LocalObjectStorage>(
        test::ObjectStorageAccount{info.access_key, info.secret_key, info.region, "full-bucket"},
        std::nullopt, test::StorageRoute::THROUGH_PROXY, &info, upstream_timeout);
    studio_.set_storage_credentials({"full-bucket", info.access_key, info.secret_key, info.region});
    write_deployment_settings();
  }

  // Every origin of the storage at `endpoint` instead of the test's storage.
  void point_storage_at(const std::string& endpoint) {
    auto settings = nlohmann::ordered_json::parse(test::read_file(dir_ / "deployment.json"));
    for (auto& [env, origin] : settings["origins"]["storage"].items()) origin = endpoint;
    std::ofstream(dir_ / "deployment.json") << settings.dump(4);
  }

  // How often the engine's log says a storage request failed in `how`
  // ("connection", "stall", "answer") and is tried again.
  std::size_t retried_storage_failures(const std::string& how) const {
    const std::string log = engine_log();
    const std::string mark = "Storage request failed (" + how + "), attempt ";
    std::size_t count = 0;
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
    return count;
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
            // The user's state (the notes of aborted builds) in the scratch folder.
            {"XDG_STATE_HOME", (dir_ / "state").string()},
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
    env_text.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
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

  // Starts the engine, holds it at the `passing`-th passing of `step` and
  // kills it there; gives the build it was uploading.
  std::string kill_at(const fs::path& source, const std::string& step, int passing) {
    const pid_t pid = spawn(arguments(source), pause_at(step, passing));
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(wait_for_pause());
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the engine ended before it was killed";
    fs::remove(pause_file_);
    return builds().empty() ? std::string() : builds().back().build_id;
  }

  // The storage's requests for keys below `prefix` (methods, in order).
  std::vector<std::string> requests_below(const std::string& prefix, std::size_t from = 0) const {
    std::vector<std::string> methods;
    const auto all = storage_->requests();
    const std::string path = "/" + storage_->account().bucket + "/" + prefix;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i]["path"].get<std::string>().rfind(path, 0) == 0) {
        methods.push_back(all[i]["method"].get<std::string>() + " " +
                          all[i]["query"].get<std::string>());
      }
    }
    return methods;
  }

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
  std::map<int, storage::RecordedPart> recorded;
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

// Names no reader of the keys can hold, or that would forge console lines,
// and files larger than the storage's largest object end the run in its
// set-up: before the sign-in, so before any upload. The log shows each name
// escaped.
TEST_F(UploadEngineTest, RefusedNamesAndOversizedFilesEndTheRunBeforeAnyUpload) {
  struct Case {
    const char* name;
    std::string file;  // below the build, with "/" between folders
    std::string shown;
    std::uint64_t size = 5;
  };
  const Case cases[] = {
      {"a path escape for a Windows reader", "bin/back\\slash..\\..\\evil.dll",
       "bin/back\\slash..\\..\\evil.dll"},
      {"a forged console line", "Content/x\n2024-01-01 12:00:00 INFO Studio link: evil",
       "Content/x\\n2024-01-01 12:00:00 INFO Studio link: evil"},
      {"an ANSI escape", "\x1b[2J\x1b[31mred.pak", "\\x1b[2J\\x1b[31mred.pak"},
      {"a Windows device", "Saved/AUX.log", "Saved/AUX.log"},
      {"a file larger than 5 TiB", "Huge.pak", "Huge.pak", (5ull << 40) + 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path source = dir_ / ("refused" + std::to_string(i));
    dir_.write("refused" + std::to_string(i) + "/Game.exe", "exe");
    const fs::path file = dir_.write("refused" + std::to_string(i) + "/" + c.file, "bytes");
    if (c.size != 5) {
      std::error_code sparse;
      fs::resize_file(file, c.size, sparse);
      if (sparse) {
        GTEST_SKIP() << "no sparse file of " << c.size << " bytes here: " << sparse.message();
      }
    }
    fs::remove_all(install_ / "log");
    const std::size_t before = storage_->requests().size();
    const auto result = run(arguments(source));
    EXPECT_EQ(result.exit_code, 2000 & 0xFF) << result.standard_output << engine_log();
    const std::string log = engine_log();
    EXPECT_NE(log.find("\"" + c.shown + "\""), std::string::npos) << log;
    if (c.shown != c.file) {
      EXPECT_EQ(log.find(c.file), std::string::npos);
      EXPECT_EQ(result.standard_output.find(c.file), std::string::npos);
    }
    EXPECT_NE(log.find("ended with result 2000"), std::string::npos);
    EXPECT_EQ(storage_->requests().size(), before);
  }
  EXPECT_TRUE(builds().empty());
  EXPECT_TRUE(sign_in_.issued_access_tokens().empty());
}

// What a hostile platform answers goes nowhere: a region that would make
// another host (no storage origin in the settings, so the engine builds the
// regional endpoint from it), or build ids that would lead the finish call
// (with its Bearer token) elsewhere and objects out of the build's prefix.
TEST_F(UploadEngineTest, HostileAnswersLeadNoRequestOutOfItsPlace) {
  // A listener where the hostile region points: nothing may connect to it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const std::string escape = "../../../sign/v1.0/user/signout";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int code;
  };
  const Case cases[] = {
      {"a region that names another host",
       [&] {
         write_deployment_settings(false);
         auto credentials = studio_.storage_credentials();
         credentials.region_name = "evil@127.0.0.1:" + port + "/#";
         studio_.set_storage_credentials(credentials);
       },
       3200},
      {"a registered build id that climbs out",
       [&] {
         studio_.set_answer_rewriter([&](const std::string& path, nlohmann::ordered_json& body) {
           if (path.ends_with("/builds") && body["value"].is_object()) {
             body["value"]["build_id"] = escape;
           }
         });
       },
       2502},
      {"a continued build id that climbs out",
       [&] {
         studio_.add_build(std::string(StudioService::DEMO_GAME_ID), "IN_PROGRESS");
         studio_.set_answer_rewriter([&](const std::string& path, nlohmann::ordered_json& body) {
           if (path.ends_with("/continue-upload") && body["value"].is_object()) {
             body["value"]["build_id"] = escape;
           }
         });
       },
       1402},
  };
  const fs::path source = make_build("hostile", 3, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_deployment_settings();
    studio_.set_answer_rewriter(nullptr);
    c.prepare();
    server_.clear_requests();
    const std::size_t before = storage_->requests().size();
    const auto result = run(arguments(source));
    EXPECT_EQ(result.exit_code, c.code & 0xFF) << result.standard_output << engine_log();
    EXPECT_NE(engine_log().find("ended with result " + std::to_string(c.code)), std::string::npos);
    for (const auto& request : server_.requests()) {
      SCOPED_TRACE(request.method + " " + request.path);
      if (request.method == "PUT") {
        EXPECT_TRUE(request.path.starts_with("/studio/v1/upload/game/B"));
      }
      EXPECT_EQ(request.path.find(".."), std::string::npos);
    }
    EXPECT_EQ(server_.requests_for("/sign/v1.0/user/signout").size(), 1u);  // the run's own
    EXPECT_EQ(storage_->requests().size(), before);
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "something connected to the hostile region's host";
  }
  ::close(listener);
}

// Two runs in one install: the second waits a bounded time for the first's
// lock on the upload records, then ends with 2001, having written nothing;
// the first finishes its build alone.
TEST_F(UploadEngineTest, SecondRunInOneInstallNeverWritesTheFirstRunsBuild) {
  write_config(1);
  const fs::path source = make_build("twice", 4, 6);
  const pid_t first = spawn(arguments(source), pause_at("storage.part-recorded", 2));
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_pause());
  const std::size_t before = storage_->requests().size();
  const auto second = run(arguments(source));
  EXPECT_EQ(second.exit_code, 2001 & 0xFF) << second.standard_output;
  EXPECT_NE(engine_log().find("another run of the engine uses the upload records"),
            std::string::npos)
      << engine_log();
  EXPECT_EQ(storage_->requests().size(), before);
  ASSERT_EQ(builds().size(), 1u);
  fs::remove(pause_file_);
  int status = 0;
  ::waitpid(first, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << engine_log();
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].status, "SUCCESS");
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source, builds()[0].build_id + "/", {}, &problems))
      << problems;
}

// A build whose end an earlier run reported (or was about to) is not
// resumed, even where the platform still lists it as open: it is aborted,
// its unfinished multipart uploads too, and a new build takes the upload.
TEST_F(UploadEngineTest, BuildFinishedByAnEarlierRunIsNeverWrittenAgain) {
  write_config(1);
  const fs::path source = make_build("finished", 3, 6);
  const std::string source_key = fs::canonical(source).string();
  const std::string first = kill_at(source, "storage.part-recorded", 3);
  ASSERT_FALSE(first.empty());
  storage::UploadRecords(install_ / ".uploaderdata")
      .mark_finished(std::string(StudioService::DEMO_GAME_ID), source_key, first);
  ASSERT_FALSE(storage_->unfinished_uploads_by_boto3(first + "/").empty());
  const std::size_t before = storage_->requests().size();

  const auto result = run(arguments(source));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  ASSERT_EQ(builds().size(), 2u);
  EXPECT_EQ(builds()[0].status, "FAIL");
  EXPECT_EQ(builds()[0].error_code, 3);  // ABORTED
  EXPECT_EQ(builds()[1].status, "SUCCESS");
  // The finished build only lost its unfinished uploads.
  for (const auto& request : requests_below(first + "/", before)) {
    EXPECT_TRUE(request.starts_with("DELETE uploadId=")) << request;
  }
  EXPECT_EQ(storage_->unfinished_uploads_by_boto3(first + "/"), nlohmann::json::array());
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source, builds()[1].build_id + "/", {}, &problems))
      << problems;
}

// Between a kill and the rerun, files leave the source: one already stored,
// and one whose multipart upload was begun. The resumed build ends holding
// exactly the source as it is now, with no unfinished upload.
TEST_F(UploadEngineTest, ResumedBuildHoldsExactlyTheSourceAsItIsNow) {
  write_config(1);
  const fs::path source = make_build("tree", 6, 6);
  dir_.write("tree/Content/mid.pak", std::string(3 * PART - 9, 'm'));
  const std::string source_key = fs::canonical(source).string();
  // All parts are sent before the small files; it ends after the second one.
  const std::string build_id = kill_at(source, "storage.object-recorded", 2);
  ASSERT_FALSE(build_id.empty());
  std::string stored_small;
  {
    storage::UploadRecords records(install_ / ".uploaderdata");
    for (const auto& [key, record] : records.load(build_id, source_key)) {
      if (record.done && record.upload_id.empty()) stored_small = key;
    }
    ASSERT_FALSE(records.load(build_id, source_key).at("Content/mid.pak").done);
  }
  ASSERT_FALSE(stored_small.empty());
  ASSERT_TRUE(storage::StorageSession(storage_->location())
                  .head_object(build_id + "/" + stored_small)
                  .has_value());
  fs::remove(source / stored_small);
  fs::remove(source / "Content" / "mid.pak");

  const auto result = run(arguments(source));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  EXPECT_NE(engine_log().find("Continuing the upload of build " + build_id), std::string::npos);
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].status, "SUCCESS");
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source, build_id + "/", {}, &problems)) << problems;
  EXPECT_EQ(storage_->unfinished_uploads_by_boto3(build_id + "/"), nlohmann::json::array());
}

// A recorded part that the storage holds otherwise after a kill (stored again
// with other bytes): the real ListParts shows it, the run ends with 3204 and
// reports the build failed with its unfinished uploads aborted; the next run
// uploads a new build whole.
TEST_F(UploadEngineTest, PartTamperedBetweenAKillAndTheRerunGives3204) {
  write_config(1);
  const fs::path source = make_build("tamper", 2, 8);
  const std::string source_key = fs::canonical(source).string();
  const std::string build_id = kill_at(source, "storage.part-recorded", 5);
  std::string upload_id;
  {
    storage::UploadRecords records(install_ / ".uploaderdata");
    const auto record = records.load(build_id, source_key).at("Game.pak");
    ASSERT_TRUE(record.parts.count(2));
    upload_id = record.upload_id;
  }
  storage::StorageSession(storage_->location())
      .upload_part(build_id + "/Game.pak", upload_id, 2, std::string(PART, 'T'));

  const auto mismatch = run(arguments(source));
  EXPECT_EQ(mismatch.exit_code, 3204 & 0xFF) << mismatch.standard_output << engine_log();
  EXPECT_NE(
      engine_log().find("part 2 of " + build_id + "/Game.pak differs from the upload records"),
      std::string::npos)
      << engine_log();
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].status, "FAIL");
  EXPECT_EQ(builds()[0].error_code, 3204);
  EXPECT_EQ(storage_->unfinished_uploads_by_boto3(build_id + "/"), nlohmann::json::array());

  const auto again = run(arguments(source));
  ASSERT_EQ(again.exit_code, 0) << again.standard_output << engine_log();
  ASSERT_EQ(builds().size(), 2u);
  EXPECT_EQ(builds()[1].status, "SUCCESS");
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(source, builds()[1].build_id + "/", {}, &problems))
      << problems;
}

// The token refresh comes halfway through the token's life, so that a
// refresh whose first attempt fails (503, then the answer a second late)
// still renews the token before it expires. The engine, held in the middle
// of the upload until its first token has expired, goes on with the renewed
// one; a refresh at the end of the token's life would leave it only the
// expired token until the retry came through, and finish would be refused.
TEST_F(UploadEngineTest, RefreshWithAFailedAttemptStillRenewsTheTokenInTime) {
  constexpr const char* REFRESH = "/sign/v2.0/pc/refresh";
  write_config(1);
  sign_in_.set_access_token_lifetime(std::chrono::milliseconds(12'000));
  server_.script(
      "POST", REFRESH,
      {test::ScriptedResponse{.status = 503},
       test::ScriptedResponse{.delay = std::chrono::milliseconds(1000), .from_handler = true}});
  const fs::path source = make_build("renewed", 2, 4);
  platform::ProcessResult result;
  std::thread engine([&] { result = run(arguments(source), pause_at("storage.part-recorded")); });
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
  // The failed attempt and its retry, which renewed the token.
  EXPECT_GE(server_.requests_for(REFRESH).size(), 2u);
  EXPECT_GE(sign_in_.issued_access_tokens().size(), 2u);
  EXPECT_NE(engine_log().find("http_pc_refresh_token_launcher failed: HTTP status code 503"),
            std::string::npos);
  EXPECT_EQ(sign_in_.open_sign_ins(), 0u);
}

// A storage nobody can reach: a port nothing listens on (refused at once) and
// one that takes the connection and never answers (the connect timeout, 1 s
// here). Each request is tried three times on the retry schedule, the upload
// goes on once (-rc 1) and then ends with the transfers' retry result, which
// finish reports; no attempt waits for the stall time (the test's time limit
// would end it).
TEST_F(UploadEngineTest, UnreachableStorageIsGivenUpAfterTheRetries) {
  write_config(1, {{"connect_timeout_seconds", 1}});
  dir_.write("unreachable/a.txt", "a");
  test::SilentListener silent;
  struct Case {
    const char* name;
    int port;
    const char* text;
  };
  const Case cases[] = {
      {"nothing listens", test::unused_port(), "ConnectionError: "},
      {"no answer to the handshake", silent.port(), "no connection within 1 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    point_storage_at("https://127.0.0.1:" + std::to_string(c.port));
    fs::remove_all(install_ / "log");
    const std::size_t builds_before = builds().size();
    auto args = arguments(dir_ / "unreachable");
    args.insert(args.end(), {"-rc", "1"});
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 3201 & 0xFF) << result.standard_output << engine_log();
    const std::string log = engine_log();
    EXPECT_NE(log.find("ended with result 3201"), std::string::npos) << log;
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    // Two runs of the upload, each with three attempts (two of them retried).
    EXPECT_EQ(retried_storage_failures("connection"), 4u) << log;
    EXPECT_EQ(retried_storage_failures("stall"), 0u);
    EXPECT_NE(log.find("going on (1 of 1)"), std::string::npos);
    ASSERT_EQ(builds().size(), builds_before + 1);
    EXPECT_EQ(builds().back().status, "FAIL");
    EXPECT_EQ(builds().back().error_code, 3201);
    EXPECT_EQ(sign_in_.open_sign_ins(), 0u);
  }
  // Six for the upload, one for the abort of the build's unfinished uploads
  // after the finish (one attempt).
  EXPECT_EQ(silent.accepted(), 7);
}

// A slow link: the storage side takes a 1 MiB object in at 128 KiB/s, eight
// seconds for a body whose last byte the system has taken long before. With a
// stall time of 3 s the object still goes in one attempt: the bytes keep
// being acknowledged.
TEST_F(UploadEngineTest, SlowLinkThatKeepsMovingIsNoStall) {
  write_config(2, {{"multipart_threshold", 2 * 1024 * 1024}, {"stall_timeout_seconds", 3}});
  dir_.write("slow/small.txt", "small");
  dir_.write("slow/Game.pak", std::string(1024 * 1024, 'g'));
  storage_->set_faults(nlohmann::json::array(
      {{{"method", "PUT"}, {"path", "/Game\\.pak$"}, {"faults", {"throttle:131072*3"}}}}));
  const auto result = run(arguments(dir_ / "slow"));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  ASSERT_EQ(builds().size(), 1u);
  const std::string build_id = builds()[0].build_id;
  EXPECT_EQ(builds()[0].status, "SUCCESS");
  std::vector<nlohmann::json> puts;
  for (const auto& request : storage_->requests()) {
    if (request["method"] == "PUT" &&
        request["path"] == "/" + storage_->account().bucket + "/" + build_id + "/Game.pak") {
      puts.push_back(request);
    }
  }
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["status"], 200);
  EXPECT_EQ(puts[0]["fault"], "throttle:131072");
  EXPECT_EQ(puts[0]["received"], 1024 * 1024);
  EXPECT_EQ(retried_storage_failures("stall"), 0u);
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(dir_ / "slow", build_id + "/", {}, &problems)) << problems;
}

// Delta uploads: the previous finished build, a changed copy of it, and
// what the storage received.
class DeltaUploadTest : public UploadEngineTest {
 protected:
  // Build A (finished), and a copy of its source to change into B.
  std::string upload_a(const fs::path& source) {
    const auto result = run(arguments(source));
    EXPECT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
    EXPECT_FALSE(builds().empty());
    return builds().empty() ? std::string() : builds().back().build_id;
  }

  fs::path copy_of(const fs::path& source, const std::string& name) {
    fs::copy(source, dir_ / name, fs::copy_options::recursive);
    return dir_ / name;
  }

  // Body bytes of objects and parts that the storage received under the
  // build's prefix since request `from`.
  std::uint64_t received_below(const std::string& build_id, std::size_t from = 0) const {
    std::uint64_t bytes = 0;
    const auto all = storage_->requests();
    const std::string path = "/" + storage_->account().bucket + "/" + build_id + "/";
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i]["method"] == "PUT" && all[i]["path"].get<std::string>().rfind(path, 0) == 0) {
        bytes += all[i]["received"].get<std::uint64_t>();
      }
    }
    return bytes;
  }

  static std::uint64_t tree_bytes(const fs::path& source) {
    std::uint64_t total = 0;
    for (const auto& file : storage::read_source_tree(source)) total += file.size;
    return total;
  }

  // Changes B: a file changed, one added, one removed, one renamed, and 300
  // bytes of the fourth part of Game.pak in place. Gives the bytes that B
  // must send: the changed and added files and that one part.
  std::uint64_t change(const fs::path& b) {
    dir_.write(b.filename().string() + "/Content/2/asset_2.dat", std::string(3000, 'C'));
    dir_.write(b.filename().string() + "/Content/new.dat", std::string(1234, 'N'));
    fs::remove(b / "Content/3/asset_3.dat");
    fs::create_directories(b / "Moved");
    fs::rename(b / "Content/4/asset_4.dat", b / "Moved/asset 4 renamed.dat");
    std::fstream big(b / "Game.pak", std::ios::in | std::ios::out | std::ios::binary);
    big.seekp(static_cast<std::streamoff>(3 * PART + 1000));
    big << std::string(300, 'Z');
    return 3000 + 1234 + PART;
  }

  std::unique_ptr<storage::StorageSession> session() const {
    return std::make_unique<storage::StorageSession>(storage_->location());
  }
};

TEST_F(DeltaUploadTest, BuildAfterAnotherSendsOnlyWhatChangedAndHoldsItsWholeSource) {
  const fs::path a = make_build("a", 40, 12);
  const std::string a_id = upload_a(a);
  const fs::path b = copy_of(a, "b");
  const std::uint64_t changed = change(b);
  const std::size_t before = storage_->requests().size();
  const auto result = run(arguments(b));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  const std::string b_id = builds().back().build_id;
  ASSERT_NE(b_id, a_id);
  EXPECT_EQ(builds().back().status, "SUCCESS");
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(b, b_id + "/", {}, &problems)) << problems;
  EXPECT_TRUE(
      storage_->holds_exactly(a, a_id + "/", {b_id + "/", b_id + ".manifest.json"}, &problems))
      << problems;
  EXPECT_EQ(received_below(b_id, before), changed);
  const std::string log = engine_log();
  // 37 unchanged files, the renamed one; 11 of Game.pak's 12 parts.
  EXPECT_NE(log.find("Delta upload from build " + a_id + ": 38 files and 11 parts reused, " +
                     std::to_string(changed) + " of " + std::to_string(tree_bytes(b)) +
                     " bytes to send."),
            std::string::npos)
      << log;
  // B's manifest has the digests of B's files, for the build after it.
  const auto text = session()->get_object(b_id + ".manifest.json", 1 << 20);
  ASSERT_TRUE(text.has_value());
  const storage::BuildManifest manifest = storage::read_manifest(*text, b_id);
  EXPECT_EQ(manifest.files.size(), storage::read_source_tree(b).size());
}

// Without a readable manifest of the previous build the upload goes in full,
// and one INFO line says why.
TEST_F(DeltaUploadTest, WithoutAUsablePreviousManifestTheUploadGoesInFullAndSaysWhy) {
  const fs::path source = make_build("game", 6, 3);
  struct Case {
    const char* name;
    std::function<void(const std::string& previous)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"missing",
       [&](const std::string& previous) { session()->delete_object(previous + ".manifest.json"); },
       "Uploading in full: the manifest {P}.manifest.json of the last finished build is not in "
       "the storage."},
      {"corrupt",
       [&](const std::string& previous) {
         session()->put_object(previous + ".manifest.json", "{\"format\": 2, \"files\": [");
       },
       "Uploading in full: the manifest {P}.manifest.json cannot be read: ValueError: it is not "
       "JSON"},
      {"of the first format",
       [&](const std::string& previous) {
         session()->put_object(previous + ".manifest.json",
                               "{\"build_id\": \"" + previous + "\", \"files\": []}");
       },
       "Uploading in full: the manifest {P}.manifest.json is of format 1, without the digests"},
      {"turned off",
       [&](const std::string&) {
         write_config(8, {{"delta", false}});
       },
       "Uploading in full: delta uploads are turned off (upload.delta in config.json)."},
  };
  EXPECT_FALSE(upload_a(source).empty());
  EXPECT_NE(engine_log().find("Uploading in full: the platform names no finished build of this "
                              "game."),
            std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string previous = builds().back().build_id;
    c.spoil(previous);
    const std::size_t before = storage_->requests().size();
    const auto result = run(arguments(source));
    ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
    const std::string id = builds().back().build_id;
    std::string reason = c.reason;
    if (const auto at = reason.find("{P}"); at != std::string::npos)
      reason.replace(at, 3, previous);
    EXPECT_NE(engine_log().find(reason), std::string::npos) << engine_log();
    EXPECT_EQ(received_below(id, before), tree_bytes(source));
    std::string problems;
    EXPECT_TRUE(storage_->holds_exactly(source, id + "/", {}, &problems)) << problems;
  }
}

// Objects of the previous build deleted or replaced behind the engine's
// back: the copy of each fails its check, the file is sent instead, and the
// build is whole.
TEST_F(DeltaUploadTest, PreviousObjectsGoneOrReplacedAreSentInstead) {
  const fs::path a = make_build("a", 12, 6);
  const std::string a_id = upload_a(a);
  session()->delete_object(a_id + "/Content/1/asset_1.dat");
  session()->put_object(a_id + "/Content/5/asset_5.dat", "other bytes of the same key");
  // Game.pak's object gone: every part copy fails and each part is sent.
  session()->delete_object(a_id + "/Game.pak");
  // B is A with one byte of Game.pak's first part changed.
  const std::size_t before = storage_->requests().size();
  std::fstream big(a / "Game.pak", std::ios::in | std::ios::out | std::ios::binary);
  big.seekp(10);
  big << "x";
  big.close();
  const auto result = run(arguments(a));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  const std::string b_id = builds().back().build_id;
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(a, b_id + "/", {}, &problems)) << problems;
  const std::string log = engine_log();
  EXPECT_NE(log.find("The previous build's " + a_id + "/Content/1/asset_1.dat is gone; sending"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The previous build's " + a_id +
                     "/Content/5/asset_5.dat is not what its manifest says"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The previous build's " + a_id + "/Game.pak is gone; sending part 2"),
            std::string::npos)
      << log;
  const std::uint64_t sent = received_below(b_id, before);
  EXPECT_EQ(sent, fs::file_size(a / "Game.pak") + fs::file_size(a / "Content/1/asset_1.dat") +
                      fs::file_size(a / "Content/5/asset_5.dat"));
}

// Killed in the middle of a delta upload, after parts were copied: the
// records know which were copied, and the rerun ends with the whole build,
// copying or sending only what is still missing.
TEST_F(DeltaUploadTest, KilledDeltaUploadResumesAndEndsWhole) {
  write_config(1);
  const fs::path a = make_build("a", 10, 12);
  const std::string a_id = upload_a(a);
  const fs::path b = copy_of(a, "b");
  const std::uint64_t changed = change(b);
  const std::size_t before = storage_->requests().size();
  // Game.pak goes first (the largest file): parts 1 to 3 are copied, then
  // the engine is killed.
  const std::string b_id = kill_at(b, "storage.part-recorded", 3);
  ASSERT_NE(b_id, a_id);
  {
    storage::UploadRecords records(install_ / ".uploaderdata");
    const auto files = records.load(b_id, fs::canonical(b).string());
    ASSERT_TRUE(files.count("Game.pak"));
    const auto& parts = files.at("Game.pak").parts;
    ASSERT_EQ(parts.size(), 3u);
    for (const auto& [number, part] : parts) {
      EXPECT_TRUE(part.copied) << number;
      EXPECT_EQ(part.sha256.size(), 64u);
    }
  }
  const auto result = run(arguments(b));
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << engine_log();
  EXPECT_NE(engine_log().find("Continuing the upload of build " + b_id), std::string::npos);
  EXPECT_EQ(builds().back().build_id, b_id);
  EXPECT_EQ(builds().back().status, "SUCCESS");
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(b, b_id + "/", {}, &problems)) << problems;
  EXPECT_EQ(received_below(b_id, before), changed);
}

// The console ends with one ERROR line naming the cause: the HTTP status and
// the server's message, a stalled upload as such.
TEST_F(UploadEngineTest, TheConsoleEndsWithTheCause) {
  write_config(1, {{"stall_timeout_seconds", 1}}, 2);
  struct Case {
    const char* name;
    std::function<void()> fault;
    int code;
    std::string ending;
  };
  const Case cases[] = {
      {"finish answered 500 with the server's message",
       [&] {
         server_.script("PUT", "/studio/v1/upload/game/B000001",
                        test::ScriptedResponse{
                            .status = 500,
                            .body = R"({"code": 5000, "message": "the build database is down"})"});
       },
       3501,
       "(FINISH_UPLOAD_RETRY_COUNT_EXCEEDED): finish the upload of build B000001: HTTP 500 "
       "(server message \"the build database is down\"), the last of 2 attempts"},
      {"upload stalled within the body",
       [&] {
         storage_->set_faults(nlohmann::json::array(
             {{{"method", "PUT"}, {"path", "/B000002/a\\.txt$"}, {"faults", {"hold:1000*3"}}}}));
       },
       3201,
       "(UPLOAD_FILES_AND_PARTS_RETRY_COUNT_EXCEEDED): upload the files: StorageRequestError: "
       "PUT "
       "B000002/a.txt: TimeoutError: the upload stalled: nothing acknowledged or "
       "received for 1 seconds after "},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    server_.clear_script("PUT", "/studio/v1/upload/game/B000001");
    c.fault();
    // A source per case: each run registers a build of its own.
    const std::string source = "small" + std::to_string(i);
    dir_.write(source + "/a.txt", std::string(PART, 'a'));
    auto argv = arguments(dir_ / source);
    argv.insert(argv.end(), {"-rc", "0"});
    const auto result = run(argv);
    EXPECT_EQ(result.exit_code, c.code & 0xFF) << result.standard_output;
    // The last line of the console.
    std::string out = result.standard_output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::string last = out.substr(out.rfind('\n') + 1);
    EXPECT_NE(last.find("[\x1b[31mERROR\x1b[0m] ZEPRAUploaderCLICore ended with result " +
                        std::to_string(c.code) + " " + c.ending),
              std::string::npos)
        << last;
  }
  EXPECT_NE(engine_log().find("the upload stalled"), std::string::npos);
}

// A second run of the game that aborts the build while the first one uploads
// it: the first one's closing line names the second (process, source).
TEST_F(UploadEngineTest, ABuildAbortedByASecondRunNamesThatRun) {
  write_config(1);
  const fs::path first = make_build("first", 2, 3);
  dir_.write("second/Game.exe", "second source");
  // The second run comes from an installation of its own (one engine per
  // store of upload records at a time), as a second CI job's would.
  const fs::path other = dir_ / "other-install";
  fs::create_directories(other);
  fs::copy_file(engine_, other / engine_.filename());
  fs::copy_file(install_ / "config.json", other / "config.json");
  platform::ProcessResult result;
  std::thread engine([&] { result = run(arguments(first), pause_at("storage.part-recorded")); });
  const bool paused = wait_for_pause();
  auto second_argv = arguments(dir_ / "second");
  second_argv[0] = (other / engine_.filename()).string();
  const auto second = run(second_argv);
  fs::remove(pause_file_);
  engine.join();
  ASSERT_TRUE(paused) << result.standard_output;
  EXPECT_EQ(second.exit_code, 0) << second.standard_output;
  // The second run aborted the build and its unfinished multipart uploads: the
  // first one's next part is refused, and finish learns why.
  EXPECT_EQ(result.exit_code, 3202 & 0xFF) << result.standard_output;
  EXPECT_NE(result.standard_output.find(
                "ZEPRAUploaderCLICore ended with result 3202 "
                "(UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST): upload the files: "
                "StorageRequestError: PUT B000001/Game.pak: HTTP 404 NoSuchUpload"),
            std::string::npos)
      << result.standard_output;
  EXPECT_NE(result.standard_output.find(
                "; the platform no longer takes build B000001 (its finish was answered "
                "\"success\": false): another run of game demo-game aborted it at "),
            std::string::npos)
      << result.standard_output;
  EXPECT_NE(
      result.standard_output.find(", source " + fs::canonical(dir_ / "second").string() + ")"),
      std::string::npos);
  ASSERT_EQ(builds().size(), 2u);
  EXPECT_EQ(builds()[0].status, "FAIL");
  EXPECT_EQ(builds()[1].status, "SUCCESS");
}

// A storage cluster that ran full takes the request and answers nothing; its
// front (the tests' proxy) answers 504 after its wait, and that reaches the
// console instead of "Empty reply from server".
TEST_F(UploadEngineTest, FullStorageShowsTheGatewaysAnswer) {
  test::ObjectStorageGateway gateway;
  use_storage(gateway, 1);
  gateway.make_full();
  dir_.write("full/a.txt", "a");
  auto argv = arguments(dir_ / "full");
  argv.insert(argv.end(), {"-rc", "0"});
  const auto result = run(argv);
  EXPECT_EQ(result.exit_code, 3201 & 0xFF) << result.standard_output;
  EXPECT_NE(result.standard_output.find(
                "ZEPRAUploaderCLICore ended with result 3201 "
                "(UPLOAD_FILES_AND_PARTS_RETRY_COUNT_EXCEEDED): upload the files: "
                "StorageRequestError: PUT B000001/a.txt: HTTP 504 GatewayTimeout (The gateway "
                "sent no answer within 1 seconds)"),
            std::string::npos)
      << result.standard_output;
  EXPECT_EQ(result.standard_output.find("Empty reply"), std::string::npos);
}

// --json of the engine alone: standard output holds its events, valid and in
// stage order, for a complete upload, a refused sign-in and a storage that
// refuses the transfers; no secret in them.
TEST_F(UploadEngineTest, JsonEventsOfASuccessASignInFailureAndAStorageFailure) {
  dir_.write("events/a.txt", "a");
  dir_.write("events/b/c.bin", std::string(3 * PART, 'c'));
  // Single objects only: a wrong secret fails each transfer the same way.
  dir_.write("small/a.txt", "a");
  dir_.write("small/b/c.txt", "c");
  const std::vector<std::string> signed_in = {
      "engine stage upload_setup started",   "engine stage upload_setup ended",
      "engine stage sign_in started",        "engine stage sign_in ended",
      "engine stage product_meta started",   "engine stage product_meta ended",
      "engine stage exception_list started", "engine stage exception_list ended",
      "engine stage continue_check started", "engine stage continue_check ended",
      "engine stage launch started",         "engine stage launch ended",
      "engine stage register started",       "engine stage register ended",
      "engine stage upload_files started",   "engine stage upload_files ended"};
  struct Case {
    const char* name;
    std::string source;
    std::string password;
    std::function<void()> fault;
    int code;
    std::vector<std::string> outline;
    const char* message;  // the error event's, its beginning
  };
  std::vector<std::string> success = {"engine start"};
  success.insert(success.end(), signed_in.begin(), signed_in.end());
  success.insert(success.end(),
                 {"engine stage manifest started", "engine stage manifest ended",
                  "engine stage finish started", "engine stage finish ended",
                  "engine stage clean_up started", "engine stage clean_up ended", "engine result"});
  std::vector<std::string> refused_storage = {"engine start"};
  refused_storage.insert(refused_storage.end(), signed_in.begin(), signed_in.end());
  refused_storage.insert(refused_storage.end(),
                         {"engine stage finish started", "engine stage finish ended",
                          "engine error", "engine result"});
  const Case cases[] = {
      {"success", "events", PASSWORD, [] {}, 0, success, nullptr},
      {"sign-in refused",
       "events",
       "not-the-password",
       [] {},
       10102,
       {"engine start", "engine stage upload_setup started", "engine stage upload_setup ended",
        "engine stage sign_in started", "engine stage sign_in ended", "engine error",
        "engine result"},
       "sign in: code "},
      {"storage refuses the transfers", "small", PASSWORD,
       [&] {
         auto credentials = studio_.storage_credentials();
         credentials.secret_key = "not-the-storage-secret";
         studio_.set_storage_credentials(credentials);
       },
       3202, refused_storage, "upload the files: StorageRequestError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    auto argv = arguments(dir_ / c.source, c.password);
    argv.push_back("--json");
    const auto result = run(argv);
    EXPECT_EQ(result.exit_code, c.code & 0xFF) << result.standard_error;
    EXPECT_EQ(test::event_schema_problems(result.standard_output), "") << result.standard_output;
    const auto events = test::event_lines(result.standard_output);
    EXPECT_EQ(test::event_outline(events), c.outline);
    ASSERT_FALSE(events.empty());
    const auto& end = events.back();
    EXPECT_EQ(end["result"], c.code);
    EXPECT_EQ(end["exit_status"], c.code & 0xFF);
    if (c.code == 0) {
      EXPECT_TRUE(end["build_id"].is_string());
      EXPECT_NE(end["studio_link"].get<std::string>().find("/build/" +
                                                           end["build_id"].get<std::string>()),
                std::string::npos);
      const auto progress = test::events_of(events, "progress");
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back()["files_done"], 2);
      EXPECT_EQ(progress.back()["bytes_done"], 1 + 3 * PART);
    } else {
      const auto error = test::events_of(events, "error").at(0);
      EXPECT_EQ(error["result"], c.code);
      EXPECT_EQ(error["message"].get<std::string>().rfind(c.message, 0), 0u) << error;
    }
    // Log lines on standard error only.
    EXPECT_EQ(result.standard_output.find("[INFO]"), std::string::npos);
    EXPECT_NE(result.standard_error.find("ZEPRAUploaderCLICore ended with result"),
              std::string::npos);
    for (const std::string& secret :
         {std::string(PASSWORD), storage_->account().secret_key, std::string("not-the-password")}) {
      EXPECT_EQ(result.standard_output.find(secret), std::string::npos) << secret;
      EXPECT_EQ(result.standard_error.find(secret), std::string::npos) << secret;
    }
    for (const auto& token : sign_in_.issued_access_tokens()) {
      EXPECT_EQ(result.standard_output.find(token), std::string::npos);
    }
  }
}

// --dry-run: the checks, then the plan and the sign-out; no launch, register
// or finish at the studio and no request at the storage, and a stale build
// of another source is left alone.
TEST_F(UploadEngineTest, DryRunMakesNoLaunchRegisterOrStorageRequest) {
  const std::string stale =
      studio_.add_build(std::string(StudioService::DEMO_GAME_ID), "IN_PROGRESS");
  const fs::path source = make_build("dry", 4, 2);
  const fs::path result_file = dir_ / "result.json";
  auto argv = arguments(source);
  argv.insert(argv.end(), {"--dry-run", "--result-file", result_file.string()});
  const auto result = run(argv);
  ASSERT_EQ(result.exit_code, 0) << result.standard_output;
  EXPECT_TRUE(server_.requests_for("/studio/v1/games/builds/launch").empty());
  EXPECT_TRUE(server_.requests_for("/studio/v1/games/demo-game/builds").empty());
  EXPECT_TRUE(server_.requests_for("/studio/v1/upload/game/" + stale).empty());
  EXPECT_EQ(server_.requests_for("/sign/v1.0/user/signout").size(), 1u);
  EXPECT_TRUE(storage_->requests().empty());
  EXPECT_EQ(studio_.build(stale)->status, "IN_PROGRESS");
  const nlohmann::json written = nlohmann::json::parse(test::read_file(result_file));
  EXPECT_EQ(written["result"], 0);
  EXPECT_EQ(written["build_id"], nullptr);
  EXPECT_EQ(written["plan"]["files"], 5);
  EXPECT_EQ(written["plan"]["bytes"], fs::file_size(source / "Game.pak") + 1 + 54 + 107 + 160);
  EXPECT_EQ(written["plan"]["aborts_build"], stale);
  EXPECT_EQ(written["plan"]["reused_bytes"], nullptr);
  EXPECT_NE(result.standard_output.find("Dry run: the upload would send 5 files"),
            std::string::npos);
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
        "--storage-credentials", (dir_ / "storage.json").string(), "--request-log",
        (dir_ / "requests.log").string()});
    const std::string origin =
        "https://127.0.0.1:" +
        std::to_string(test::wait_for_port_file(dir_ / "port", "the local platform stand-in"));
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
                           {"XDG_STATE_HOME", (dir_ / "state").string()},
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

// The build arrives; then a dry run with --json, whose events come through the
// command and which makes no launch, register, finish or storage request, and
// a run with a wrong password, whose console ends with the command's line
// naming the cause.
TEST_F(UploadFlowEndToEnd, CommandUpdaterAndEngineEndWithTheFilesInTheStorage) {
  dir_.write("build/Game.exe", std::string(700000, 'x'));
  dir_.write("build/Content/a.pak", "content a");
  dir_.write("build/Content/b.pak", std::string(1 << 20, 'b'));
  // Large enough for parts (and the pause point after the first one).
  dir_.write("build/Content/c.pak", std::string(std::size_t{17} << 20, 'c'));

  // The password comes from the environment, and the engine is held in the
  // middle of its upload, so that its command line and environment can be
  // read while it runs. Everything starts under a umask that lets others read.
  const std::string password = "demo-password";
  const fs::path pause_file = dir_ / "paused";
  const std::vector<std::pair<std::string, std::optional<std::string>>> options = {
      {"ZEPRA_PASSWORD", password},
      {"ZEPRA_PAUSE_AT", "storage.part-recorded"},
      {"ZEPRA_PAUSE_FILE", pause_file.string()}};
  const mode_t old_mask = ::umask(022);
  platform::ProcessResult result;
  std::thread command([&] {
    result = run({(install_ / "ZEPRAUploaderCLI").string(), "-g", "demo-game", "-s",
                  (dir_ / "build").string(), "-d", "Full flow", "-id", "demo@example.com", "-hp"},
                 options);
  });
  for (int i = 0; i < 12000 && !fs::exists(pause_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool paused = fs::exists(pause_file);
  // Every process of this user: the command's and the engine's command lines
  // hold no password; only the engine's own environment has it, which the
  // system shows to this user and root alone.
  const fs::path engine = install_ / "ZEPRAUploaderCLICore" / "ZEPRAUploaderCLICore.exe";
  bool engine_seen = false;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command_line = test::read_file(entry.path() / "cmdline");
    if (command_line.find((install_ / "").string()) == std::string::npos) continue;
    EXPECT_EQ(command_line.find(password), std::string::npos) << command_line;
    if (command_line.starts_with(engine.string() + '\0')) {
      engine_seen = true;
      EXPECT_NE(test::read_file(entry.path() / "environ").find("ZEPRA_PASSWORD=" + password),
                std::string::npos);
      struct stat environ_status {};
      ASSERT_EQ(::stat((entry.path() / "environ").c_str(), &environ_status), 0);
      EXPECT_EQ(environ_status.st_mode & 0077, 0u) << "others can read the environment";
    }
  }
  EXPECT_TRUE(engine_seen);
  fs::remove(pause_file);
  command.join();
  ::umask(old_mask);
  ASSERT_TRUE(paused) << result.standard_output;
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

  // What the programs made for themselves is their user's alone, whatever the
  // umask; what the package holds keeps its modes.
  const auto mode_of = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
  };
  const auto game_log = [](const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root / "log" / "demo-game"))
      return entry.path();
    return fs::path();
  };
  const std::vector<std::pair<fs::path, mode_t>> expected = {
      {install_ / "ZEPRAUpdater.zip.lock", 0600},
      {install_ / "ZEPRAUpdater.run.lock", 0600},
      {install_ / "log", 0700},
      {install_ / "log" / "demo-game", 0700},
      {game_log(install_), 0600},
      {engine_dir_ / "log", 0700},
      {engine_dir_ / "log" / "demo-game", 0700},
      {game_log(engine_dir_), 0600},
      {engine_dir_ / ".uploaderdata", 0600},
      {engine_dir_ / ".uploaderdata.lock", 0600},
      {install_ / "ZEPRAUpdater" / "ZEPRAUpdater.exe", 0755},
  };
  for (const auto& [path, mode] : expected) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(mode_of(path), mode);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path file = engine_dir_ / (std::string(".uploaderdata") + suffix);
    if (fs::exists(file)) {
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }

  // The stand-in writes its request log every few milliseconds: the lines
  // after `from`, once the sign-out (each run's last request) is among them.
  const auto studio_requests_after = [&](std::size_t from) {
    std::string requests;
    for (int i = 0; i < 2000; ++i) {
      requests = test::read_file(dir_ / "requests.log").substr(from);
      if (requests.find("/signout") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return requests;
  };
  const std::vector<std::string> command_line = {(install_ / "ZEPRAUploaderCLI").string(),
                                                 "-g",
                                                 "demo-game",
                                                 "-s",
                                                 (dir_ / "build").string(),
                                                 "-d",
                                                 "Full flow",
                                                 "-id",
                                                 "demo@example.com",
                                                 "-hp",
                                                 "--result-file",
                                                 (dir_ / "result.json").string()};
  std::size_t logged = test::read_file(dir_ / "requests.log").size();
  const std::size_t stored = storage_->requests().size();
  auto dry_run = command_line;
  dry_run.insert(dry_run.end(), {"--dry-run", "--json"});
  const auto planned = run(dry_run, options);
  ASSERT_EQ(planned.exit_code, 0) << planned.standard_output << planned.standard_error;
  const std::string dry_requests = studio_requests_after(logged);
  EXPECT_NE(dry_requests.find("POST /sign/v1.0/user/signout"), std::string::npos) << dry_requests;
  for (const char* request : {"GET /studio/v1/games/builds/launch",
                              "POST /studio/v1/games/demo-game/builds", "PUT /studio/v1/upload/"}) {
    EXPECT_EQ(dry_requests.find(request), std::string::npos) << request;
  }
  EXPECT_EQ(storage_->requests().size(), stored);
  EXPECT_EQ(test::event_schema_problems(planned.standard_output), "") << planned.standard_output;
  const auto events = test::event_lines(planned.standard_output);
  const auto outline = test::event_outline(events);
  ASSERT_FALSE(outline.empty());
  EXPECT_EQ(outline.front(), "command start");
  EXPECT_NE(std::find(outline.begin(), outline.end(), "engine stage continue_check ended"),
            outline.end());
  EXPECT_EQ(std::find(outline.begin(), outline.end(), "engine stage launch started"),
            outline.end());
  EXPECT_EQ(outline.back(), "command result");
  const auto plan = nlohmann::json::parse(test::read_file(dir_ / "result.json"))["plan"];
  EXPECT_EQ(events.back()["plan"], plan);
  EXPECT_EQ(plan["files"], 4);
  EXPECT_EQ(plan["bytes"], 700000 + 9 + (1 << 20) + (std::size_t{17} << 20));
  EXPECT_NE(planned.standard_error.find("Dry run: the upload would send 4 files"),
            std::string::npos);

  // A refused sign-in: the command's line ends the console, naming the whole
  // result and the engine's cause; the engine's own closing line is in its
  // log only.
  auto refused_options = options;
  refused_options.emplace_back("ZEPRA_PASSWORD", "not-the-demo-password");
  const auto refused = run(command_line, refused_options);
  EXPECT_EQ(refused.exit_code, 10102 & 0xFF);
  std::string console = refused.standard_output;
  while (!console.empty() && console.back() == '\n') console.pop_back();
  EXPECT_NE(console.substr(console.rfind('\n') + 1)
                .find("[\x1b[31mERROR\x1b[0m] ZEPRA Uploader CLI Core result: FAILED (exit code "
                      "10102, AUTH_MANAGER_SIGN_IN_CANNOT_RETRY_REQUEST): sign in: code "),
            std::string::npos)
      << refused.standard_output;
  EXPECT_NE(console.find("(message \"invalid user id or password\")"), std::string::npos);
  EXPECT_EQ(console.find("ZEPRAUploaderCLICore ended with result"), std::string::npos);
  std::string engine_logs;
  for (const auto& entry : fs::directory_iterator(engine_dir_ / "log" / "demo-game")) {
    engine_logs += test::read_file(entry.path());
  }
  EXPECT_NE(engine_logs.find("[ERROR] ZEPRAUploaderCLICore ended with result 10102"),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(dir_ / "result.json"))["result"], 10102);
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
    const std::size_t ended = count_of(
        before, "ended with result 2 (STOPPED): upload the files: stopped by the interrupt (");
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
    const bool engine_ended = wait_until([&] {
      return count_of(
                 engine_log(),
                 "ended with result 2 (STOPPED): upload the files: stopped by the interrupt (") >
             ended;
    });
    first.join();
    ASSERT_TRUE(paused) << stopped.standard_output;
    ASSERT_TRUE(told) << engine_log();
    ASSERT_TRUE(engine_ended) << engine_log();
    const std::string seen = signal == SIGKILL ? "SIGTERM" : name;
    EXPECT_NE(engine_log().find("[WARNING] Received " + seen + ": stopping the upload"),
              std::string::npos);
    EXPECT_NE(engine_log().find("upload the files: stopped by the interrupt (" + seen + ")"),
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
