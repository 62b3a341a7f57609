// The built ZEPRAUploaderCLI, copied into a scratch install directory, run
// against the local platform stand-in, the stand-in updater and the stand-in
// engine. POSIX exit statuses keep only the low 8 bits, so the command's
// four-digit codes arrive as (code & 0xFF); the log lines carry them whole.
#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#if !defined(_WIN32)
#include <signal.h>
#endif

#include "platform/process.hpp"
#include "support/background_process.hpp"
#include "support/event_lines.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"
#include "support/zip_bomb.hpp"
#include "support/zip_builder.hpp"
#include "uploader/cli/run_events.hpp"
#include "uploader/cli/updater_fetch_interface.h"
#include "uploader/data/uploader_cli_args.hpp"
#include "uploader/util/updater/package_extractor.hpp"

namespace zepra::uploader::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Runs = std::vector<std::vector<std::string>>;

#if defined(_WIN32)
// Windows exit codes arrive whole.
constexpr int exit_status(int code) { return code; }
#else
// For example 1901 = 7 * 256 + 109 arrives as 109. Expected four-digit codes go through this
// function, so one expectation serves both kinds of system.
constexpr int exit_status(int code) { return code & 0xFF; }
#endif
// Distinctive enough that finding it in a log or on the console means a leak and not a chance
// match.
const std::string PASSWORD = "Zq9-distinct-p4ss";
// The command's file name: "ZEPRAUploaderCLI", on Windows with ".exe".
const std::string CLI_NAME = std::filesystem::path(ZEPRA_CLI_PROGRAM).filename().string();
// The colour covers the word alone and the brackets stay outside, so a coloured line does not
// contain the plain text "[INFO]".
const std::string GREEN_INFO = "[\x1b[32mINFO\x1b[0m]";

std::vector<std::vector<std::string>> read_records(const fs::path& path) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    out.push_back(Json::parse(line).get<std::vector<std::string>>());
  }
  return out;
}

// A final line break adds no empty line: "a\n\nb\n" gives "a", "" and "b". Empty text gives no
// lines at all, so the size of the result can serve as a count of log entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The console text without its colour sequences.
std::string plain(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Moves to the "m" that ends the sequence, and the outer loop's increment then steps over it.
    // A sequence without an "m" swallows the rest of the text.
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct ServerOptions {
  std::string statuses = "200";
  std::optional<fs::path> body;
  std::string fault;
};

class BootstrapEndToEndTest : public ::testing::Test {
 protected:
  // The command is copied into a fresh folder for each test, because its logs, the updater and the
  // engine are expected beside it. Where the download code is a separate module, that goes along,
  // since the command looks for it in its own folder.
  BootstrapEndToEndTest() {
    fs::create_directories(install());
    fs::copy_file(ZEPRA_CLI_PROGRAM, cli());
#if defined(ZEPRA_UPDATER_FETCH_MODULE_PATH)
    fs::copy_file(ZEPRA_UPDATER_FETCH_MODULE_PATH,
                  install() / fs::path(ZEPRA_UPDATER_FETCH_MODULE_PATH).filename());
#endif
    dir_.write("game/build/data.bin", "game data");
    // Nothing listens on port 1: the default until a test serves.
    write_deployment("https://127.0.0.1:1", false);
  }

  fs::path install() const { return dir_ / "install"; }
  fs::path cli() const { return install() / fs::path(ZEPRA_CLI_PROGRAM).filename(); }
  // The name keeps its ".exe" on each system, as the entries of the package do.
  fs::path updater() const { return install() / "ZEPRAUpdater" / "ZEPRAUpdater.exe"; }
  fs::path engine_dir() const { return install() / "ZEPRAUploaderCLICore"; }
  fs::path requests() const { return records_ / "requests.log"; }
  // The files of an installation other than the command itself.
  bool installed_beside_the_command(const fs::path& path) const {
#if defined(ZEPRA_UPDATER_FETCH_MODULE_PATH)
    return path == install() / fs::path(ZEPRA_UPDATER_FETCH_MODULE_PATH).filename();
#else
    (void)path;
    return false;
#endif
  }

  // Starts the local platform stand-in and points the deployment settings at it.
  void serve(const ServerOptions& options = {}) {
    const fs::path port_file = records_ / "port";
    // Makes serve repeatable: the old server goes first, and without its port file the wait below
    // cannot pick up the port of a server that is gone.
    server_.reset();
    fs::remove(port_file);
    // Port 0 leaves the choice of a free port to the system, and the port file brings the number
    // back, so tests running side by side do not collide.
    std::vector<std::string> argv = {ZEPRA_LOCAL_PLATFORM_PROGRAM,
                                     "--package",
                                     ZEPRA_UPDATER_PACKAGE,
                                     "--public-key",
                                     ZEPRA_UPDATER_PUBLIC_KEY,
                                     "--output-dir",
                                     (records_ / "local-platform").string(),
                                     "--port",
                                     "0",
                                     "--statuses",
                                     options.statuses,
                                     "--port-file",
                                     port_file.string(),
                                     "--request-log",
                                     requests().string()};
    if (options.body) argv.insert(argv.end(), {"--body", options.body->string()});
    if (!options.fault.empty()) argv.insert(argv.end(), {"--fault", options.fault});
    // The settings are written only after the port is known, so a command started after serve
    // finds an address that answers.
    server_.emplace(argv);
    write_deployment("https://127.0.0.1:" + std::to_string(test::wait_for_port_file(
                                                port_file, "the local platform stand-in")),
                     true);
  }

  // The deployment settings of the local stand-in: every origin of every
  // environment is `origin`; the updater key is the build's development key.
  void write_deployment(const std::string& origin, bool trust_stand_in) {
    // The same object goes into all five groups of origins below, so whichever service and
    // environment the command picks, it reaches this one server.
    Json environments = Json::object();
    for (const char* env : {"DEV", "DEV2", "QA", "QA2", "SANDBOX", "LIVE"})
      environments[env] = origin;
    Json settings = {
        {"origins",
         {{"cdn", environments},
          {"zepranet_external", environments},
          {"s_zepranet_external", environments},
          {"zepranet_internal", environments},
          {"studio", environments}}},
        {"updater_signing_public_key",
         test::ed25519_public_pem_to_base64(test::read_file(ZEPRA_UPDATER_PUBLIC_KEY))}};
    // Relative to the folder of deployment.json: the server's output folder is
    // records_/local-platform. Without this item the command does not accept the server's
    // certificate, which the last case of FailuresBeforeTheDownloadSayWhy relies on.
    if (trust_stand_in) settings["ca_bundle"] = "local-platform/ca.pem";
    // The temporary stream closes at the end of this statement, so the content is complete before
    // the permissions are narrowed.
    std::ofstream(records_ / "deployment.json") << settings.dump(4);
    // Private, as its documentation asks: the command warns of one others can read.
    fs::permissions(records_ / "deployment.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Unpacks the signed stand-in package beside the command, as a finished
  // earlier run would have left it.
  void preinstall_updater() { updater::extract_zip_package(ZEPRA_UPDATER_PACKAGE, install()); }

  // The files of the signed stand-in package, to build variants of it.
  std::vector<std::pair<std::string, std::string>> package_files() const {
    test::TempDir unpacked;
    updater::extract_zip_package(ZEPRA_UPDATER_PACKAGE, unpacked.path());
    std::vector<std::pair<std::string, std::string>> out;
    // Callers count on this order: position 0 is the updater, which one package case erases and
    // the repair test measures, and position 1 is its signature, which another case overwrites.
    for (const char* name : {"ZEPRAUpdater/ZEPRAUpdater.exe", "ZEPRAUpdater/ZEPRAUpdater.exe.sig",
                             "ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe",
                             "ZEPRAUpdater/payload/ZEPRAUploaderCLICore.exe.sig"}) {
      out.emplace_back(name, test::read_file(unpacked / name));
    }
    return out;
  }
  // The signed package with `extra` bytes of incompressible filler behind its
  // files, stored; `spoil` is applied to the file contents first.
  fs::path package_variant(
      const std::string& name, std::size_t extra,
      const std::function<void(std::vector<std::pair<std::string, std::string>>&)>& spoil = {}) {
    auto files = package_files();
    // Works on the copies in memory, so the package that other tests serve stays as it was built.
    // The callback may change contents or drop entries.
    if (spoil) spoil(files);
    test::ZipBuilder zip;
    // Without compression the archive is about as large as its content, so the full-disk test can
    // work out from the package's size how much room unpacking needs.
    zip.store();
    for (const auto& [entry, content] : files) zip.file(entry, content, 0755);
    if (extra) {
      std::string filler(extra, '\0');
      // State of a small xorshift generator whose low byte fills the buffer. The start value is
      // fixed, so each run builds the same filler; it must not be 0, since the steps below would
      // then give nothing but zeros.
      std::uint64_t x = 88172645463325252ull;
      for (char& c : filler) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      zip.file("ZEPRAUpdater/payload/filler.bin", std::move(filler));
    }
    const fs::path out = records_ / name;
    zip.write(out);
    return out;
  }

  // Whether this test may make its own mount namespace (root on Linux).
  static bool mount_namespaces_available() {
#if defined(_WIN32)
    return false;  // a Linux feature
#endif
    // The answer is found by trying, once per test program, and kept. A user without the right to
    // make a namespace gets a non-zero exit code, and the tests that need one are skipped.
    static const bool available =
        platform::run_process({"unshare", "-m", "true"}, {.capture_output = true}).exit_code == 0;
    return available;
  }
  // `argv` run by `sh` in a mount namespace of its own, after `setup` (shell
  // commands, "$install" being the install folder); mounts end with it.
  std::vector<std::string> in_mount_namespace(const std::string& setup,
                                              std::vector<std::string> argv) const {
    // After the script text, "sh" becomes $0, the install folder $1, and argv the rest. The script
    // stores $1 and shifts it away, so "$@" is argv again with each argument intact, blanks
    // included. Private propagation keeps the mounts from showing outside the namespace. The shell
    // ends with the status of its last command, so the exit code of argv comes through.
    std::vector<std::string> out = {"unshare",
                                    "-m",
                                    "--propagation",
                                    "private",
                                    "sh",
                                    "-c",
                                    "install=\"$1\"; shift; " + setup + "\n\"$@\"",
                                    "sh",
                                    install().string()};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // The names in the install folder, sorted (without the files installed
  // beside the command).
  std::vector<std::string> install_entries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(install())) {
      if (installed_beside_the_command(entry.path())) continue;
      out.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order. Sorted by bytes, capitals come first:
    // "ZEPRAUpdater.zip.lock", "ZEPRAUploaderCLI", "log", which is the order that the expected
    // lists use.
    std::sort(out.begin(), out.end());
    return out;
  }

  // A complete command line. The blanks around the description are there to be trimmed, and no
  // environment is named, so the engine is expected to receive "-e LIVE". As the password is given
  // with -pw, runs with these arguments also log the warning about it.
  std::vector<std::string> arguments(const std::string& game = "G1") const {
    return {cli().string(),
            "-g",
            game,
            "-s",
            (dir_ / "game").string(),
            "-d",
            "  Nightly build  ",
            "-id",
            "dev@example.com",
            "-pw",
            PASSWORD};
  }

  platform::ProcessResult run(
      std::vector<std::string> argv,
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
      std::optional<std::string> standard_input = std::nullopt) {
    // Both output streams are captured, and standard input carries text only when a test passes
    // some, as the --password-stdin cases do.
    platform::ProcessOptions options;
    options.capture_output = true;
    options.input = std::move(standard_input);
    options.environment = {
        {"ZEPRA_DEPLOYMENT_SETTINGS", (records_ / "deployment.json").string()},
        {"ZEPRA_STAND_IN_UPDATER_RECORD", (records_ / "updater.jsonl").string()},
        {"ZEPRA_STAND_IN_CORE_RECORD", (records_ / "core.jsonl").string()},
        {"ZEPRA_STAND_IN_UPDATER_ENGINE", "stand-in"},
        {"LOCALAPPDATA", std::nullopt},
        {"ZEPRA_DEV_RUN", std::nullopt},
    };
    // Appended after the defaults, so a test can name one of them again with its own value, as the
    // tests that move the log with LOCALAPPDATA do.
    options.environment.insert(options.environment.end(), env.begin(), env.end());
    auto result = platform::run_process(argv, options);
    // The console's line breaks are "\r\n" on Windows.
    result.standard_output = test::unix_line_breaks(result.standard_output);
    result.standard_error = test::unix_line_breaks(result.standard_error);
    return result;
  }
  platform::ProcessResult run() { return run(arguments()); }

  std::string game_log(const std::string& game = "G1") const {
    return game_log_in(install(), game);
  }
  static std::string game_log_in(const fs::path& root, const std::string& game = "G1") {
    const fs::path folder = root / "log" / game;
    // A missing folder gives empty text instead of an exception. The files found are joined, so a
    // test can search the log without knowing the name of its file.
    if (!fs::is_directory(folder)) return {};
    std::string out;
    for (const auto& entry : fs::directory_iterator(folder)) out += test::read_file(entry.path());
    return out;
  }
  // The requests the stand-in served (it logs each as it arrives). Stops the
  // stand-in first, so that none is under way.
  std::size_t request_count() {
    // Call this after the last run that needs the server, because a later download needs a new
    // serve. A log that was never written counts as 0 requests.
    server_.reset();
    return fs::exists(requests()) ? lines_of(test::read_file(requests())).size() : 0;
  }
  std::vector<std::vector<std::string>> updater_runs() const {
    return read_records(records_ / "updater.jsonl");
  }
  std::vector<std::vector<std::string>> core_runs() const {
    return read_records(records_ / "core.jsonl");
  }
  // What the updater must have been started with in an ordinary run. The self-update test derives
  // its second call from this list.
  std::vector<std::string> bootstrap_call() const {
    return {updater().string(), "LIVE", "65104", engine_dir().string(), "-cl"};
  }

  test::TempDir dir_;
  test::TempDir records_;
  // Declared last and so destroyed first: the server has ended before the folders with its port
  // file and log are removed.
  std::optional<test::BackgroundProcess> server_;
};

TEST_F(BootstrapEndToEndTest, FreshInstallDownloadsUpdatesAndRunsTheEngine) {
  serve();
  const auto result = run();
  EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
  // Exactly one: the first answer was good, so nothing was asked for twice. The package file
  // itself must be gone once it is unpacked.
  EXPECT_EQ(request_count(), 1u);
  EXPECT_FALSE(fs::exists(install() / "ZEPRAUpdater.zip"));
  EXPECT_EQ(updater_runs(), Runs{bootstrap_call()});

  const fs::path engine = engine_dir() / "ZEPRAUploaderCLICore.exe";
  // The engine does not get the command's arguments as they came. The source folder is made
  // canonical, the description loses its outer blanks, "-rc 3" is added, and the password is left
  // out because it travels in the environment.
  const std::vector<std::string> expected_engine_argv = {engine.string(),
                                                         "-e",
                                                         "LIVE",
                                                         "-g",
                                                         "G1",
                                                         "-s",
                                                         fs::canonical(dir_ / "game").string(),
                                                         "-d",
                                                         "Nightly build",
                                                         "-id",
                                                         "dev@example.com",
                                                         "-rc",
                                                         "3"};
  EXPECT_EQ(core_runs(), Runs{expected_engine_argv});

  // Colour sequences on the console although standard output is a pipe.
  EXPECT_TRUE(contains(result.standard_output, GREEN_INFO + " ZEPRA Uploader CLI Core result: "
                                                            "SUCCESS (exit code 0)"));
  EXPECT_TRUE(contains(result.standard_output, "Run ZEPRA Uploader CLI Core: " + engine.string() +
                                                   " ['-e', 'LIVE', '-g', 'G1', '-s', '" +
                                                   fs::canonical(dir_ / "game").string() +
                                                   "', '-d', 'Nightly build', '-id', "
                                                   "'dev@example.com', '-rc', '3']"));

  // The per-game log: the deferred lines, then the success line and the splitter.
  const auto log = lines_of(game_log());
  // Index of the first line that holds the text, or the number of lines when none does. That is
  // why the loop below first asserts that the index is in range.
  const auto position = [&](const std::string& text) {
    return std::find_if(log.begin(), log.end(),
                        [&](const std::string& l) { return contains(l, text); }) -
           log.begin();
  };
  // Entry i must stand at line i of the log, so this checks more than the order: an additional
  // line among these fails the test too. A new start-up line in the command needs a new entry
  // here.
  std::vector<std::string> order = {
      "[INFO] Running ZEPRAUploaderCLI at " + cli().string(),
      "[INFO] App version: v",
      "[INFO] Arguments: ",
      "[INFO] Using root directory: " + install().string(),
      "[INFO] ZEPRAUploader is successfully initialized.",
      "[INFO] " + std::string(45, '='),
      // The tests name their settings file with the variable.
      "[WARNING] Using the deployment settings file " + (records_ / "deployment.json").string() +
          " that ZEPRA_DEPLOYMENT_SETTINGS names",
      "[WARNING] The password on the command line (-pw) is visible to other users of this "
      "machine: use the environment variable ZEPRA_PASSWORD or --password-stdin instead",
      "[INFO] Downloading ZEPRA Updater... (1/3)",
  };
#if defined(_WIN32)
  // Wine keeps no ACLs: every file counts as readable by other users.
  order.insert(order.end() - 2, "[WARNING] The deployment settings file " +
                                    (records_ / "deployment.json").string() +
                                    " can be read by other users");
#endif
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    ASSERT_LT(position(order[i]), static_cast<long>(log.size()));
    EXPECT_EQ(position(order[i]), static_cast<long>(i));
  }
}

// The password by each of its routes, each route's precedence over the next,
// and on every route: it reaches the engine in the engine's environment alone,
// never a command line, another child's environment, a log or a file.
TEST_F(BootstrapEndToEndTest, ThePasswordTakesEachRouteAndReachesOnlyTheEngine) {
  // The four secrets have 15, 17, 19 and 21 characters. The engine's record holds only the length
  // of the password it received, so the length alone tells which route won; keep the lengths
  // distinct.
  const std::string on_command_line = "cli-Zq9-secret1";
  const std::string environment = "env-Zq9-secret-22";
  const std::string in_file = "file-Zq9-secret-333";
  const std::string standard_input = "stdin-Zq9-secret-4444";
  const fs::path settings = dir_ / "run.yaml";
  std::ofstream(settings) << "credential:\n  password: \"" << in_file << "\"\n";
  // Each row says which routes carry a password, and expected_length names the winner. Together
  // the rows state the precedence: -pw or --password-stdin before ZEPRA_PASSWORD, and that before
  // the run settings file.
  const struct {
    const char* name;
    bool pw_option;
    bool from_stdin;
    bool from_env;
    bool from_file;
    std::size_t expected_length;
    bool warns_of_command_line;
  } cases[] = {
      {"-pw", true, false, false, false, on_command_line.size(), true},
      {"ZEPRA_PASSWORD", false, false, true, false, environment.size(), false},
      {"--password-stdin", false, true, false, false, standard_input.size(), false},
      {"run settings file", false, false, false, true, in_file.size(), false},
      {"-pw over ZEPRA_PASSWORD", true, false, true, true, on_command_line.size(), true},
      {"--password-stdin over ZEPRA_PASSWORD", false, true, true, false, standard_input.size(),
       false},
      {"ZEPRA_PASSWORD over the file", false, false, true, true, environment.size(), false},
  };
  // With the updater in place no case needs a download, so no server is started and the default
  // settings serve.
  preinstall_updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file is read below as a single JSON value for this case alone, so a record from the
    // case before must not be there to be mistaken for it.
    fs::remove(records_ / "credentials.jsonl");
    fs::remove(records_ / "updater-credentials.jsonl");
    // Written out because arguments() includes -pw, which here belongs to some of the cases only.
    std::vector<std::string> argv = {cli().string(),           "-g", "G1", "-s",
                                     (dir_ / "game").string(), "-d", "D",  "-id",
                                     "dev@example.com"};
    if (c.pw_option) argv.insert(argv.end(), {"-pw", on_command_line});
    if (c.from_stdin) argv.emplace_back("--password-stdin");
    if (c.from_file) argv.insert(argv.end(), {"-c", settings.string()});
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"ZEPRA_STAND_IN_CORE_CREDENTIALS", (records_ / "credentials.jsonl").string()},
        {"ZEPRA_STAND_IN_UPDATER_CREDENTIALS", (records_ / "updater-credentials.jsonl").string()},
        {"ZEPRA_PASSWORD", c.from_env ? std::optional(environment) : std::nullopt},
        {"ZEPRA_USER_ID", "env-user@example.com"}};
    // The input ends in "\r\n", yet 21 characters are expected at the engine: the line break is
    // not part of the password.
    const auto result =
        run(argv, env, c.from_stdin ? std::optional(standard_input + "\r\n") : std::nullopt);
    ASSERT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;

    const Json engine = Json::parse(test::read_file(records_ / "credentials.jsonl"));
    // Whatever route the password took to the command, the engine finds it in its environment,
    // since that is the one way it is handed on.
    EXPECT_EQ(engine["password_source"], static_cast<int>(PasswordSource::ENVIRONMENT));
    EXPECT_EQ(engine["password_length"], c.expected_length);
    EXPECT_EQ(engine["password_in_environment"], false) << "the engine keeps it to itself";
    EXPECT_EQ(engine["user_id"], "dev@example.com") << "-id wins over ZEPRA_USER_ID";
    const Json updater = Json::parse(test::read_file(records_ / "updater-credentials.jsonl"));
    // The updater must see neither variable, although this test sets ZEPRA_USER_ID in each case
    // and ZEPRA_PASSWORD in several: what the command inherits is not simply passed to its
    // children.
    EXPECT_EQ(updater, Json({{"password", false}, {"user_id", false}}));
    EXPECT_EQ(contains(result.standard_output, "The password on the command line (-pw) is visible"),
              c.warns_of_command_line);

    for (const std::string& secret : {on_command_line, environment, in_file, standard_input}) {
      if (!c.pw_option || secret != on_command_line) {
        EXPECT_FALSE(contains(test::read_file(records_ / "core.jsonl"), secret));
      }
      EXPECT_FALSE(contains(result.standard_output, secret));
      EXPECT_FALSE(contains(result.standard_error, secret));
      // dir_ contains the install folder, so the per-game logs are searched as well. The run
      // settings file is left out because the test itself wrote a password into it.
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        if (!entry.is_regular_file() || entry.path() == settings) continue;
        SCOPED_TRACE(entry.path().string());
        if (!(c.pw_option && secret == on_command_line &&
              entry.path() == records_ / "core.jsonl")) {
          EXPECT_FALSE(contains(test::read_file(entry.path()), secret));
        }
      }
    }
  }
  // A run settings file that holds the password and others can read is warned
  // of; one only its owner reads is not.
  ZEPRA_SKIP_ON_WINDOWS(
      "who may read a file is its ACL on Windows, which std::filesystem::permissions does not "
      "set and Wine does not keep");
  // The two runs differ in one permission bit of the same file, so the warning can only come from
  // that bit.
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(contains(run({cli().string(), "-c", settings.string(), "-g", "G1", "-s",
                             (dir_ / "game").string(), "-d", "D", "-id", "u"})
                            .standard_output,
                        "holds the password and can be read by other users"));
  fs::permissions(settings, fs::perms::others_read, fs::perm_options::add);
  const auto readable = run({cli().string(), "-c", settings.string(), "-g", "G1", "-s",
                             (dir_ / "game").string(), "-d", "D", "-id", "u"});
  EXPECT_TRUE(contains(plain(readable.standard_output),
                       "[WARNING] The run settings file " + settings.string() +
                           " holds the password and can be read by other users of this machine"))
      << readable.standard_output;

  // Both on the command line: a usage error.
  const auto both = run({cli().string(), "-c", settings.string(), "-pw", "x", "--password-stdin"});
  // 2 is the argument parser's own code for wrong usage. It fits into 8 bits, so it needs no
  // exit_status.
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_TRUE(contains(both.standard_error,
                       "argument --password-stdin: not allowed with argument -pw/--password"));
}

// A run killed after the install's renames leaves its pieces; the next run
// finds the updater present, removes them and goes on.
TEST_F(BootstrapEndToEndTest, WhatAnInterruptedInstallLeftIsRemovedByTheNextRun) {
  // Lays out by hand what a killed install can leave beside a finished updater: the staging
  // folder, the folder of the replaced updater and a part of a package. That part must be deleted
  // and not unpacked.
  preinstall_updater();
  fs::create_directories(install() / "ZEPRAUpdater.staging" / "ZEPRAUpdater");
  fs::create_directories(install() / "ZEPRAUpdater.replaced" / "ZEPRAUpdater");
  std::ofstream(install() / "ZEPRAUpdater.zip") << "half a package";
  const auto result = run();
  // The settings still name port 1, where nothing answers, so a run that tried to download would
  // have ended with 1901 and not with 0.
  EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  EXPECT_TRUE(contains(result.standard_output,
                       "Removed what an interrupted install left: ZEPRAUpdater.staging, "
                       "ZEPRAUpdater.replaced, ZEPRAUpdater.zip"))
      << result.standard_output;
  for (const char* name : {"ZEPRAUpdater.staging", "ZEPRAUpdater.replaced", "ZEPRAUpdater.zip"}) {
    EXPECT_FALSE(fs::exists(install() / name)) << name;
  }
  EXPECT_EQ(request_count(), 0u);
}

// With the updater present, a settings file that cannot be read fails its
// check, and the line says so.
TEST_F(BootstrapEndToEndTest, SettingsFailureWithTheUpdaterPresentNamesTheCheck) {
  // A present updater is checked before it runs, and the key for that check comes from the
  // deployment settings. So broken settings stop this run too, with "check" in the message where a
  // run without an updater says "download".
  preinstall_updater();
  std::ofstream(records_ / "deployment.json") << "{ not json";
  const auto result = run();
  EXPECT_EQ(result.exit_code, exit_status(1901));
  EXPECT_TRUE(contains(plain(result.standard_output),
                       "[ERROR] Failed to check ZEPRA Updater: DeploymentSettingsError: "))
      << result.standard_output;
}

TEST_F(BootstrapEndToEndTest, EngineExitCodePassesThrough) {
  preinstall_updater();
  // 77 fits into 8 bits and arrives unchanged. 1008 = 3 * 256 + 240 arrives as 240 on POSIX, and
  // the closing line must then name 240, the only number that the command has seen.
  for (const int code : {77, 1008}) {
    SCOPED_TRACE(code);
    const auto result = run(arguments(), {{"ZEPRA_STAND_IN_CORE_EXIT", std::to_string(code)}});
    EXPECT_EQ(result.exit_code, exit_status(code));
    // Without events the command knows only the exit status.
    EXPECT_TRUE(contains(result.standard_output,
                         "ZEPRA Uploader CLI Core result: FAILED (exit code " +
                             std::to_string(exit_status(code)) +
                             "): ZEPRA Uploader CLI Core ended with exit code " +
                             std::to_string(exit_status(code)) + " and reported no cause"))
        << result.standard_output;
  }
}

#if defined(ZEPRA_UPDATER_FETCH_MODULE_PATH) && defined(__linux__)
// libcurl and libarchive serve only the download: a run that finds the updater
// has neither mapped when it starts the engine; one that downloads has both.
TEST_F(BootstrapEndToEndTest, DownloadLibrariesAreLoadedOnlyToFetchTheUpdater) {
  const auto mapped_at_engine_start = [&] {
    const fs::path maps = records_ / "parent-maps.txt";
    const auto result = run(arguments(), {{"ZEPRA_STAND_IN_CORE_PARENT_MAPS", maps.string()}});
    EXPECT_EQ(result.exit_code, 0) << result.standard_output;
    const std::string text = test::read_file(maps);
    EXPECT_TRUE(contains(text, "libc.so")) << "no shared objects seen";
    return std::pair{contains(text, "libcurl"), contains(text, "libarchive")};
  };
  serve();
  // The order of these two runs matters: the first finds no updater and downloads it, the second
  // finds what the first installed.
  EXPECT_EQ(mapped_at_engine_start(), std::pair(true, true));
  EXPECT_EQ(mapped_at_engine_start(), std::pair(false, false));
}

// An installation without a usable download module still runs with the
// updater present; a download fails with 1901 and says why, before any request.
TEST_F(BootstrapEndToEndTest, UnusableDownloadModuleFailsOnlyTheDownload) {
  const fs::path module = install() / fs::path(ZEPRA_UPDATER_FETCH_MODULE_PATH).filename();
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string cause;
  } cases[] = {
      {"missing", [&] { fs::remove(module); },
       "OSError: Cannot load the download module: cannot load " + module.string()},
      {"another interface version",
       [&] {
         // Also creates the file, which the case before has deleted. This module is expected to
         // report an interface version one above the command's, and the expected message is built
         // from that.
         fs::copy_file(ZEPRA_STALE_FETCH_MODULE_PATH, module, fs::copy_options::overwrite_existing);
       },
       "OSError: The download module " + module.string() + " speaks interface version " +
           std::to_string(ZEPRA_UPDATER_FETCH_INTERFACE_VERSION + 1) +
           ", this command needs version " + std::to_string(ZEPRA_UPDATER_FETCH_INTERFACE_VERSION) +
           " (install the module that came with this command)"},
  };
  // A server that would deliver the package is up, so the failure below comes from the module and
  // not from an unreachable address.
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forces a download, which needs the module. Further down the updater is put back while the
    // module stays spoiled, and the same command line succeeds, which shows that only a download
    // touches the module.
    fs::remove_all(install() / "ZEPRAUpdater");
    c.spoil();
    const auto failed = run();
    EXPECT_EQ(failed.exit_code, exit_status(1901));
    EXPECT_TRUE(contains(plain(failed.standard_output),
                         "[ERROR] Failed to load ZEPRA Updater download module: " + c.cause))
        << failed.standard_output;
    EXPECT_EQ(request_count(), 0u);

    preinstall_updater();
    const auto result = run();
    EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  }
}
#endif

// Start-up ends with 1003 because the log folder's place is taken by a file. The server is running
// and would answer, so 0 requests show that the command stopped before the download step.
TEST_F(BootstrapEndToEndTest, LogFolderThatCannotBeCreatedGives1003BeforeAnyRequest) {
  serve();
  // A file stands where the log folder would go.
  dir_.write("install/log", "in the way");
  const auto result = run();
  EXPECT_EQ(result.exit_code, exit_status(1003));
  EXPECT_EQ(request_count(), 0u);
  EXPECT_TRUE(updater_runs().empty());
}

// A game id that is no plain folder name: 1003, and nothing lands outside the
// log folder. With "-hl" too, since a start-up failure before the log exists
// still shows its lines.
class BootstrapGameIdTest : public BootstrapEndToEndTest,
                            public ::testing::WithParamInterface<const char*> {};

// Checks the install folder as a whole: after the refusal it may hold only the command, the log
// folder, its _error folder and one file in that. The server is up here too, to show that nothing
// is asked of it.
TEST_P(BootstrapGameIdTest, GameIdThatIsNoPlainFolderNameGives1003) {
  serve();
  auto argv = arguments(GetParam());
  argv.push_back("-hl");
  const auto result = run(argv);
  EXPECT_EQ(result.exit_code, exit_status(1003));
  EXPECT_TRUE(contains(plain(result.standard_output), "[WARNING] Failed to setup common loggers."));
  EXPECT_TRUE(
      contains(plain(result.standard_output), "[WARNING] Failed to initialize ZEPRAUploader."));
  // With the id "../escaped", a command that joined names without a check would create a folder
  // "escaped" beside "log". It would appear in this list and break the count of four. The count is
  // asserted first because fixed positions are read after it.
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(install())) {
    if (installed_beside_the_command(entry.path())) continue;
    written.push_back(fs::relative(entry.path(), install()).generic_string());
  }
  std::sort(written.begin(), written.end());
  ASSERT_EQ(written.size(), 4u) << testing::PrintToString(written);
  EXPECT_EQ(written[0], CLI_NAME);
  EXPECT_EQ(written[1], "log");
  EXPECT_EQ(written[2], "log/_error");
  // The file's name is taken from the listing itself, so this line fixes only where the file lies:
  // directly in log/_error.
  EXPECT_EQ(written[3], "log/_error/" + fs::path(written[3]).filename().string());
  EXPECT_EQ(request_count(), 0u);
}

// Parent folders, separators of both systems and a drive prefix. All of them are refused on each
// platform, also where a backslash or a colon would be an ordinary character in a file name.
INSTANTIATE_TEST_SUITE_P(Hostile, BootstrapGameIdTest,
                         ::testing::Values("../escaped", "a/b", "..", "C:evil", "x\\..\\..\\y"));

// One way for the download to fail. The code is the whole four-digit one, requests says how many
// attempts must reach the server, and each of the lines must appear on the console once colours
// are removed.
struct DownloadCase {
  const char* name;
  std::optional<ServerOptions> server;  // absent: nothing listening
  int code;
  std::size_t requests;
  std::vector<std::string> lines;
};

// GoogleTest calls this to show the parameter of a failing case; without it the struct would be
// printed as raw bytes.
void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class BootstrapDownloadTest : public BootstrapEndToEndTest,
                              public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(BootstrapDownloadTest, DownloadFailuresEndWithTheirCodes) {
  const DownloadCase& c = GetParam();
  // Lives until the end of the test, because the server is given only the path and the file must
  // still be there when the request comes.
  test::TempDir bodies;
  ServerOptions server = c.server.value_or(ServerOptions{});
  // The path exists only now, so the case table cannot contain it. The server answers 200 with a
  // web page, so the transfer succeeds and only the unpacking fails.
  if (c.code == 1904) server.body = bodies.write("page.html", "<html>maintenance</html>");
  if (c.server) serve(server);
  const auto result = run();
  // A case without server options leaves the settings at port 1, where the connection is refused
  // and no request is counted.
  EXPECT_EQ(result.exit_code, exit_status(c.code)) << result.standard_output;
  EXPECT_EQ(request_count(), c.requests);
  for (const auto& line : c.lines) {
    EXPECT_TRUE(contains(plain(result.standard_output), line)) << line << "\n"
                                                               << result.standard_output;
  }
  EXPECT_TRUE(updater_runs().empty());
  EXPECT_TRUE(core_runs().empty());
  // Nothing half done stays: no package, no staging folder, no updater folder.
  EXPECT_EQ(install_entries(),
            (std::vector<std::string>{"ZEPRAUpdater.zip.lock", CLI_NAME, "log"}));
}

// The request counts show what is tried again. 503 is asked for three times and ends with 1902.
// 404 ends at once with 1903, so the 200 after it in "404,200" is never fetched. A transfer that
// breaks off gives 1901 after one request. A complete body that is no ZIP gives 1904, also without
// a second try.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapDownloadTest,
    ::testing::Values(
        DownloadCase{"nothing_listening",
                     std::nullopt,
                     1901,
                     0,
                     {"Failed to download ZEPRAUpdater; exit ZEPRA Uploader CLI (1901)"}},
        DownloadCase{"dropped_transfer", ServerOptions{.fault = "truncate"}, 1901, 1, {}},
        DownloadCase{
            "three_503",
            ServerOptions{.statuses = "503"},
            1902,
            3,
            {"[WARNING] Failed to download ZEPRA Updater; HTTP status code 503, retrying...",
             "Downloading ZEPRA Updater... (3/3)",
             "[WARNING] Failed to download ZEPRA Updater; HTTP status code 503, aborting download.",
             "Failed to download ZEPRAUpdater; exit ZEPRA Uploader CLI (1902)"}},
        DownloadCase{
            "one_404",
            ServerOptions{.statuses = "404,200"},
            1903,
            1,
            {"[WARNING] Failed to download ZEPRA Updater; HTTP status code 404, aborting download.",
             "exit ZEPRA Uploader CLI (1903)"}},
        DownloadCase{"not_a_zip",
                     ServerOptions{},
                     1904,
                     1,
                     {"[ERROR] Failed to extract ZEPRA Updater: ArchiveError: ",
                      "exit ZEPRA Uploader CLI (1904)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two refusals and one success use up exactly the three attempts that the failing 503 case shows
// to be the limit. 502 counts as worth another try just like 503.
TEST_F(BootstrapEndToEndTest, ResumableStatusesAreRetriedThenTheUpdaterRuns) {
  serve({.statuses = "503,502,200"});
  const auto result = run();
  EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  EXPECT_EQ(request_count(), 3u);
  EXPECT_TRUE(contains(plain(result.standard_output), "HTTP status code 502, retrying..."));
  EXPECT_TRUE(contains(result.standard_output, "Successfully setup ZEPRA Updater."));
}

// Reaches the one step between unpacking and running the updater: the package is good and gets
// installed, but its file cannot be deleted afterwards. The run must end there with 1905 and not
// start the updater.
TEST_F(BootstrapEndToEndTest, PackageThatCannotBeRemovedGives1905) {
  if (!mount_namespaces_available()) GTEST_SKIP() << "no mount namespace for this user";
  // A mount point cannot be removed: a file mounted over the package's place
  // receives the download, unpacks, and then stays.
  serve();
  const fs::path holder = records_ / "package-holder";
  // Opening the stream creates the empty file, which has to exist before it can be mounted.
  std::ofstream(holder).flush();
  // The mount point must exist as well, hence the touch. The holder file is then laid over the
  // package's path, inside the namespace only, so the fixture can remove its folders afterwards.
  const auto result =
      run(in_mount_namespace("touch \"$install/ZEPRAUpdater.zip\" && mount --bind '" +
                                 holder.string() + "' \"$install/ZEPRAUpdater.zip\"",
                             arguments()));
  EXPECT_EQ(result.exit_code, exit_status(1905)) << result.standard_output << result.standard_error;
  EXPECT_TRUE(
      contains(plain(result.standard_output), "[ERROR] Failed to remove ZEPRA Updater package: "));
  EXPECT_TRUE(updater_runs().empty());
}

struct UpdaterCase {
  const char* name;
  std::string mode;
  std::size_t started;
  std::string line;
};

void PrintTo(const UpdaterCase& c, std::ostream* out) { *out << c.name; }

class BootstrapUpdaterFailureTest : public BootstrapEndToEndTest,
                                    public ::testing::WithParamInterface<UpdaterCase> {};

// The engine must not start after any updater failure. The tampered self-update counts one start:
// the updater ran and replaced itself, and the replacement failed its check before it could be
// started. A good self-update counts two.
TEST_P(BootstrapUpdaterFailureTest, UpdaterFailuresAndUnverifiedUpdatersGive1906) {
  const UpdaterCase& c = GetParam();
  preinstall_updater();
  const auto result = run(arguments(), {{"ZEPRA_STAND_IN_UPDATER_MODE", c.mode}});
  EXPECT_EQ(result.exit_code, exit_status(1906)) << result.standard_output;
  EXPECT_TRUE(contains(plain(result.standard_output), c.line)) << result.standard_output;
  EXPECT_EQ(updater_runs().size(), c.started);
  EXPECT_TRUE(core_runs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapUpdaterFailureTest,
    ::testing::Values(
        UpdaterCase{"updater_answers_1", "fail", 1,
                    "[WARNING] Failed to update ZEPRA Uploader (Updater returned code 1)"},
        UpdaterCase{"tampered_self_update", "self-update-tampered", 1,
                    "[ERROR] Failed to run ZEPRA Updater: SignatureError: "}),
    [](const auto& info) { return std::string(info.param.name); });

// After an update of itself the updater is started a second time, with -ss so that it does not
// replace itself again. The engine still runs only once, after the second updater.
TEST_F(BootstrapEndToEndTest, SelfUpdatingUpdaterIsRestartedWithSkipSelfUpdate) {
  preinstall_updater();
  const auto result = run(arguments(), {{"ZEPRA_STAND_IN_UPDATER_MODE", "self-update"}});
  EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  auto restarted = bootstrap_call();
  // Goes before the last argument: the second call ends in "-ss", "-cl".
  restarted.insert(restarted.end() - 1, "-ss");
  EXPECT_EQ(updater_runs(), (Runs{bootstrap_call(), restarted}));
  EXPECT_EQ(core_runs().size(), 1u);
}

// The updater reports success but puts no engine in place, so the failure shows only when the
// command tries to open the program. The code is 999, which arrives as 231 on POSIX.
TEST_F(BootstrapEndToEndTest, NoEngineAfterTheUpdaterGives999) {
  preinstall_updater();
  const auto result = run(arguments(), {{"ZEPRA_STAND_IN_UPDATER_MODE", "no-install"}});
  EXPECT_EQ(result.exit_code, exit_status(999));
  // The cause is the missing program, and the closing line says so.
  for (const std::string& text : {plain(result.standard_output), game_log()}) {
    EXPECT_TRUE(contains(text, "[ERROR] Failed to open ZEPRA Uploader CLI Core: ")) << text;
  }
}

TEST_F(BootstrapEndToEndTest, HiddenLogsReachOnlyTheLogFile) {
  preinstall_updater();
  auto argv = arguments();
  argv.push_back("-hl");
  const auto result = run(argv);
  EXPECT_EQ(result.exit_code, 0);
  // Both forms are searched for, since a coloured line has escape sequences between the brackets
  // and the word and would not match the plain "[INFO]".
  EXPECT_FALSE(contains(result.standard_output, "[INFO]"));
  EXPECT_FALSE(contains(result.standard_output, GREEN_INFO));
  // What the children print themselves still shows.
  EXPECT_TRUE(contains(result.standard_output, "ZEPRAUploaderCLICore (stand-in)"));
  EXPECT_TRUE(contains(game_log(), "ZEPRA Uploader CLI Core result: SUCCESS (exit code 0)"));
  // The option is handed on to the engine as its last argument. If the engine had not run, at(0)
  // would throw and fail the test.
  EXPECT_EQ(core_runs().at(0).back(), "-hl");
}

TEST_F(BootstrapEndToEndTest, ColourSequencesReachAFileToo) {
  ZEPRA_SKIP_ON_WINDOWS("redirects the command's output with a POSIX shell");
  preinstall_updater();
  const fs::path out = records_ / "console.txt";
  auto argv = arguments();
  // The first argument after the script, the command's path, becomes $0 and the others "$@", so
  // the shell replaces itself with the command and all its arguments, with standard output going
  // to a regular file. Because of the exec, the exit code is the command's own.
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" > '" + out.string() + "'"});
  const auto result = run(argv);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(contains(test::read_file(out), GREEN_INFO + " ZEPRA Uploader CLI Core result: "
                                                          "SUCCESS (exit code 0)"));
}

// Two processes with different games share one install folder. One of them downloads while the
// other waits and then finds the updater present. Either may be first, so the two outputs are
// joined before the search for the skip line.
TEST_F(BootstrapEndToEndTest, TwoCommandsAtOnceDownloadOnce) {
  serve();
  platform::ProcessResult first, second;
  // Each thread writes its own result and otherwise only reads the fixture, so no lock is needed;
  // the results are looked at after both joins.
  std::thread a([&] { first = run(arguments("G1")); });
  std::thread b([&] { second = run(arguments("G2")); });
  a.join();
  b.join();
  EXPECT_EQ(first.exit_code, 0) << first.standard_output;
  EXPECT_EQ(second.exit_code, 0) << second.standard_output;
  EXPECT_EQ(request_count(), 1u);
  EXPECT_TRUE(contains(first.standard_output + second.standard_output,
                       "ZEPRAUpdater already exists, skipping download."));
}

TEST_F(BootstrapEndToEndTest, CtrlCWhileTheEngineRunsEndsWith130) {
  ZEPRA_SKIP_ON_WINDOWS(
      "the stand-in engine sends the interrupt as a POSIX signal; a console's Ctrl+C needs a "
      "console, which a captured run under Wine has not (tests/platform covers the guard)");
  preinstall_updater();
  const auto result = run(arguments(), {{"ZEPRA_STAND_IN_CORE_INTERRUPT", "1"}});
  // 128 + 2, the usual status for an end by SIGINT. The command must outlive the interrupt long
  // enough to log how the engine ended.
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_TRUE(
      contains(result.standard_output, "ZEPRA Uploader CLI Core result: FAILED (exit code 130)"));
}

// A present updater that fails its check is installed again, once, with one
// download; the run then goes on as usual.
TEST_F(BootstrapEndToEndTest, BrokenUpdaterIsRepairedWithOneDownload) {
  const fs::path folder = install() / "ZEPRAUpdater";
  // Three ways to fail the check: no signature, a wrong one of the right length of 64 bytes, so
  // that the verification and not a length check has to refuse it, and a program cut to half its
  // size.
  const std::pair<const char*, std::function<void()>> spoils[] = {
      {"signature removed", [&] { fs::remove(folder / "ZEPRAUpdater.exe.sig"); }},
      {"signature wrong",
       [&] {
         std::ofstream(folder / "ZEPRAUpdater.exe.sig", std::ios::binary) << std::string(64, 'x');
       }},
      {"executable truncated", [&] { fs::resize_file(updater(), fs::file_size(updater()) / 2); }},
  };
  for (const auto& [name, spoil] : spoils) {
    SCOPED_TRACE(name);
    // Each round starts from an intact install and empty records, so the counts of 1 below belong
    // to this round alone. The spoiling comes after the install, or the install would undo it.
    fs::remove_all(folder);
    fs::remove(records_ / "updater.jsonl");
    fs::remove(requests());
    preinstall_updater();
    spoil();
    serve();
    const auto result = run();
    EXPECT_EQ(result.exit_code, 0) << result.standard_output;
    EXPECT_TRUE(contains(plain(result.standard_output),
                         "[WARNING] ZEPRAUpdater failed its check, installing it again: "));
    EXPECT_EQ(request_count(), 1u);
    EXPECT_EQ(updater_runs().size(), 1u);
    // Position 0 of the package is the updater. An equal size shows that the truncated program was
    // replaced by a whole one and not merely given a new signature.
    EXPECT_EQ(test::read_file(updater()).size(), package_files()[0].second.size());
  }
}

TEST_F(BootstrapEndToEndTest, UnpackKilledHalfwayIsRepairedByTheNextRun) {
#if defined(_WIN32)
  GTEST_SKIP() << "kills the command through the process id that a POSIX shell wrote; the "
                  "Windows whole flow kills its engine under Wine";
#else
  // The command is held after the package's first file (the updater) is
  // unpacked, and killed there.
  serve({.body = package_variant("updater-first.zip", 0)});
  const fs::path pid_file = records_ / "pid";
  const fs::path pause_file = records_ / "paused";
  auto argv = arguments();
  // The shell writes its own process id and then replaces itself with the command, which keeps
  // that id. The number in the file is therefore the command's, and killing it does not leave the
  // command behind as an orphan of the shell.
  argv.insert(argv.begin(),
              {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec \"$0\" \"$@\""});
  platform::ProcessResult killed;
  // run returns only when the command has ended, so it needs a thread of its own while the test
  // waits for the pause and sends the kill.
  std::thread first([&] {
    killed = run(argv, {{"ZEPRA_PAUSE_AT", "updater.file-unpacked"},
                        {"ZEPRA_PAUSE_FILE", pause_file.string()}});
  });
  const fs::path staged = install() / "ZEPRAUpdater.staging" / "ZEPRAUpdater" / "ZEPRAUpdater.exe";
  bool paused = false;
  // At most 12000 rounds of 5 ms, about a minute, so a command that never reaches the pause fails
  // the test instead of hanging it in this loop.
  for (int i = 0; i < 12000 && !paused; ++i) {
    paused = fs::exists(pause_file);
    if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool seen = fs::exists(staged);
  // The process id was written before the command started, so once the pause file exists the
  // number is complete. Without a pause nothing is killed, and the join waits for the command to
  // end by itself.
  if (paused) ::kill(std::stoi(test::read_file(pid_file)), SIGKILL);
  // Joined before any ASSERT: a failing one returns from the test, and destroying a thread that is
  // still joinable would end the whole test program.
  first.join();
  ASSERT_TRUE(paused) << killed.standard_output;
  ASSERT_TRUE(seen) << killed.standard_output;
  // 128 + 9 = 137: the command really died from the signal and did not finish on its own.
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.standard_output;
  // Files are unpacked into the staging folder first, so a kill at this point leaves no
  // ZEPRAUpdater folder that the next run could take for an installed one.
  EXPECT_FALSE(fs::exists(install() / "ZEPRAUpdater"));

  // Replaces the earlier server with one that sends the regular package. The next run has to drop
  // the old staging folder and install from the start.
  serve();
  const auto result = run();
  EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  EXPECT_EQ(core_runs().size(), 1u);
  EXPECT_FALSE(fs::exists(install() / "ZEPRAUpdater.staging"));
#endif
}

// Packages that cannot be installed: 1904, and the folder is as before.
TEST_F(BootstrapEndToEndTest, PackagesThatCannotBeInstalledLeaveNothingBehind) {
  // The package is a function, so each archive is built only when its case comes up; the line is
  // the part of the message that tells the causes apart, as all cases share one code.
  struct Case {
    const char* name;
    std::function<fs::path()> package;
    std::string line;
  };
  const Case cases[] = {
      {"zip bomb",
       [&] {
         // Four entries of 1024 MiB each are 4 GiB from a package of about 4 MiB. That is roughly
         // 1000 times its size, well past the limit of 100 that the expected message names, so it
         // must be refused without filling the disk.
         test::write_zip_bomb(records_ / "bomb.zip", "ZEPRAUpdater/blob", 4, 1024);
         return records_ / "bomb.zip";
       },
       "archive expands more than 100 times"},
      {"updater signature wrong",
       [&] {
         // Entry 1 is the updater's signature. The replacement has the proper 64 bytes, so it is
         // the signature check itself that fails.
         return package_variant("unsigned.zip", 0,
                                [](auto& files) { files[1].second = std::string(64, 'x'); });
       },
       "SignatureError: ZEPRAUpdater.exe: signature does not match"},
      {"no updater in it",
       [&] {
         // Drops entry 0, the updater, and leaves its signature behind. The check then has no
         // program to open, which is the error expected below.
         return package_variant("empty.zip", 0, [](auto& files) { files.erase(files.begin()); });
       },
       "FileNotFoundError: cannot open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({.body = c.package()});
    const auto result = run();
    EXPECT_EQ(result.exit_code, exit_status(1904)) << result.standard_output;
    EXPECT_TRUE(
        contains(plain(result.standard_output), "[ERROR] Failed to extract ZEPRA Updater: "));
    EXPECT_TRUE(contains(result.standard_output, c.line)) << result.standard_output;
    // The lock file stays after a run by design of this list. All cases share one install folder,
    // so anything that an earlier case left would show up here as well.
    EXPECT_EQ(install_entries(),
              (std::vector<std::string>{"ZEPRAUpdater.zip.lock", CLI_NAME, "log"}));
    EXPECT_TRUE(updater_runs().empty());
  }
}

TEST_F(BootstrapEndToEndTest, FullDiskWhileUnpackingGives1904AndACleanFolder) {
  if (!mount_namespaces_available()) GTEST_SKIP() << "no mount namespace for this user";
  // 24 MiB of filler. The disk made below holds the command, this package and 4096 KiB more.
  // Unpacking needs the 24 MiB a second time, so the download fits and the unpacking runs out of
  // space.
  const fs::path package = package_variant("filler.zip", std::size_t{24} << 20);
  serve({.body = package});
  // Room for the command and the package, not for the package unpacked too.
  auto room = (fs::file_size(cli()) + fs::file_size(package)) / 1024 + 4096;
  // Written inside the namespace, because the small disk disappears with it and the folder could
  // not be listed afterwards.
  const fs::path listing = records_ / "after.txt";
  const fs::path stash = records_ / "stash";
  // Mounting the small disk over the install folder hides what lies there. Copies of the command
  // and of the files that belong beside it wait here and are copied in after the mount; each of
  // them adds to the room.
  fs::create_directories(stash);
  fs::copy_file(cli(), stash / cli().filename());
  for (const auto& entry : fs::directory_iterator(install())) {
    if (!installed_beside_the_command(entry.path())) continue;
    fs::copy_file(entry.path(), stash / entry.path().filename());
    room += fs::file_size(entry.path()) / 1024;
  }
  auto argv = arguments();
  argv.push_back("-hl");
  // Here the setup script runs the command itself, because the folder must be listed after the
  // command and before the namespace ends. It keeps the command's status and exits with it, so the
  // helper's own "$@" at the end is never reached and the command does not run twice.
  const auto result =
      run(in_mount_namespace("mount -t tmpfs -o size=" + std::to_string(room) +
                                 "k tmpfs \"$install\" && cp '" + stash.string() +
                                 "'/* \"$install/\"; \"$@\"; code=$?; ls -A \"$install\" > '" +
                                 listing.string() + "'; exit $code\n:",
                             argv),
          {{"LOCALAPPDATA", (records_ / "appdata").string()}});
  EXPECT_EQ(result.exit_code, exit_status(1904)) << result.standard_output << result.standard_error;
  // LOCALAPPDATA moves the logs to a folder outside the small disk, so the log can be written when
  // that disk is full and read after it is gone.
  const std::string log = game_log_in(records_ / "appdata" / "ZEPRAUploaderCLI");
  EXPECT_TRUE(contains(log, "[ERROR] Failed to extract ZEPRA Updater: ArchiveError: cannot write "))
      << log;
  EXPECT_TRUE(contains(log, "(No space left on device)")) << "the system's error is named";
  EXPECT_FALSE(contains(log, "Successfully setup ZEPRA Updater."));
  std::string left;
  for (const auto& name : lines_of(test::read_file(listing))) {
    if (!installed_beside_the_command(install() / name)) left += name + "\n";
  }
  // No log folder is expected here, as the logs went elsewhere. The package and the staging folder
  // must be gone although the disk was full.
  EXPECT_EQ(left, "ZEPRAUpdater.zip.lock\nZEPRAUploaderCLI\n");
  EXPECT_TRUE(updater_runs().empty());
}

TEST_F(BootstrapEndToEndTest, ReadOnlyInstallFolderRunsToTheEngine) {
  if (!mount_namespaces_available()) GTEST_SKIP() << "no mount namespace for this user";
  preinstall_updater();
  // This run also adds the first of the two engine runs counted at the end.
  ASSERT_EQ(run().exit_code, 0);  // installs the engine
  // Only a mount can be made read-only, so the folder is first mounted onto itself and then
  // remounted. The logs go to LOCALAPPDATA, since the install folder takes none. The lock file
  // cannot be used there either, which must lead to a warning and not to a failure.
  const auto result = run(in_mount_namespace("mount --bind \"$install\" \"$install\" && "
                                             "mount -o remount,bind,ro \"$install\"",
                                             arguments()),
                          {{"LOCALAPPDATA", (records_ / "appdata").string()}});
  EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
  EXPECT_TRUE(contains(plain(result.standard_output),
                       "[WARNING] Running ZEPRA Updater without the run lock: "));
  // One from the preparing run and one from the read-only run.
  EXPECT_EQ(core_runs().size(), 2u);
}

TEST_F(BootstrapEndToEndTest, TamperedEngineIsRefusedWith1906AndNeverRuns) {
  preinstall_updater();
  ASSERT_EQ(run().exit_code, 0);
  const fs::path engine = engine_dir() / "ZEPRAUploaderCLICore.exe";
  // One byte more at the end is enough: the signed statement contains the SHA-256 of the whole
  // file, which no longer matches.
  std::ofstream(engine, std::ios::binary | std::ios::app) << '\0';
  // An updater that leaves the engine as it is.
  const auto result = run(arguments(), {{"ZEPRA_STAND_IN_UPDATER_MODE", "no-install"}});
  EXPECT_EQ(result.exit_code, exit_status(1906)) << result.standard_output;
  EXPECT_TRUE(contains(plain(result.standard_output),
                       "[ERROR] Failed to verify ZEPRA Uploader CLI Core: SignatureError: "
                       "ZEPRAUploaderCLICore.exe: signature does not match"));
  // Still the one run from before the change; the altered engine added none.
  EXPECT_EQ(core_runs().size(), 1u);
}

// Every 1901 names its cause on the console.
TEST_F(BootstrapEndToEndTest, FailuresBeforeTheDownloadSayWhy) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string cause;
  };
  const fs::path settings = records_ / "deployment.json";
  // Reads the settings, applies the change and writes them back, so a case alters one item and
  // leaves the others valid. The error it provokes can then only be about that item.
  const auto edit = [&](const std::function<void(Json&)>& change) {
    Json json = Json::parse(test::read_file(settings));
    change(json);
    std::ofstream(settings) << json.dump(4);
  };
  // Settings that are missing, unreadable or incomplete, a lock that cannot be taken, and a server
  // that is not trusted. "AAAA" is valid Base64 but decodes to 3 bytes, so it is refused for its
  // length. A folder in the lock file's place makes opening it fail.
  const Case cases[] = {
      {"settings missing", [&] { fs::remove(settings); },
       "DeploymentSettingsError: Deployment settings file cannot be read: " + settings.string() +
           ": No such file or directory"},
      {"settings not json", [&] { std::ofstream(settings) << "{ not json"; },
       "DeploymentSettingsError: Deployment settings " + settings.string() + ": not valid JSON"},
      {"http origin",
       [&] { edit([](Json& j) { j["origins"]["cdn"]["LIVE"] = "http://127.0.0.1:1"; }); },
       "an https origin without a path is expected for \"origins.cdn.LIVE\""},
      {"key missing", [&] { edit([](Json& j) { j.erase("updater_signing_public_key"); }); },
       "missing item \"updater_signing_public_key\""},
      {"key malformed", [&] { edit([](Json& j) { j["updater_signing_public_key"] = "AAAA"; }); },
       "base64 of a 32-byte Ed25519 public key is expected for \"updater_signing_public_key\""},
      {"lock file impossible", [&] { fs::create_directories(install() / "ZEPRAUpdater.zip.lock"); },
       "cannot open " + (install() / "ZEPRAUpdater.zip.lock").string()},
      {"unknown certificate authority",
       [&] {
         // The server comes first, because serve writes new settings with the authority in them;
         // taken out before that, it would be back. The server does answer then, but its
         // certificate cannot be verified.
         serve();
         edit([](Json& j) { j.erase("ca_bundle"); });
       },
       "[ERROR] Failed to download ZEPRA Updater: SSLError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case before: fresh settings for port 1, and a free place for the lock, which may
    // hold a file or the folder that a case put there. Hence remove_all.
    write_deployment("https://127.0.0.1:1", false);
    fs::remove_all(install() / "ZEPRAUpdater.zip.lock");
    c.prepare();
    const auto result = run();
    EXPECT_EQ(result.exit_code, exit_status(1901)) << result.standard_output;
    const std::string console = plain(result.standard_output);
    EXPECT_TRUE(contains(console, "[ERROR] Failed to download ZEPRA Updater: ")) << console;
    EXPECT_TRUE(contains(console, c.cause)) << console;
    EXPECT_TRUE(contains(game_log(), c.cause));
  }
}

TEST_F(BootstrapEndToEndTest, StartUpWithoutALogFolderStillPrintsItsLinesAndTheOSError) {
  serve();
  // LOCALAPPDATA names a file, so no log folder can be created below it. This fails with the same
  // 1003 as a blocked "log" in the install folder, but with the system's "Not a directory" as the
  // cause.
  const fs::path blocker = dir_.write("appdata-file", "not a folder");
  const auto result = run(arguments(), {{"LOCALAPPDATA", blocker.string()}});
  EXPECT_EQ(result.exit_code, exit_status(1003));
  const std::string console = plain(result.standard_output);
  // Start-up lines are held back until a log exists. Here none ever does, and they must still
  // reach the console and not be lost.
  EXPECT_TRUE(contains(console, "[INFO] Running ZEPRAUploaderCLI at ")) << console;
  EXPECT_TRUE(contains(console, "[WARNING] Failed to setup common loggers. ")) << console;
  EXPECT_TRUE(contains(console, "Not a directory")) << console;
  EXPECT_TRUE(contains(console, "[WARNING] Failed to initialize ZEPRAUploader.")) << console;
  EXPECT_EQ(request_count(), 0u);
}

// --json and --result-file with the stand-in engine writing events as the
// engine does: standard output holds only events, valid by the schema in
// docs/, in stage order; the engine's pass through, its result becomes the
// command's, whole, also where the low 8 bits of two codes agree (998 and
// 3302 both arrive as 230) or look like an interrupt (3202 as 130); the
// result file holds the result event's object; the log lines and the closing
// line with the cause go to standard error; no secret anywhere.
struct JsonCase {
  const char* name;
  int code;
  const char* result_name;
};

void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.name; }

class BootstrapJsonTest : public BootstrapEndToEndTest,
                          public ::testing::WithParamInterface<JsonCase> {};

// The engine runs as a child, so on POSIX its exit status alone has only 8 bits. The test shows
// that its result event fills the gap and that console, result file and log then agree on the
// whole code.
TEST_P(BootstrapJsonTest, EventsPassThroughAndTheResultIsWhole) {
  const JsonCase& c = GetParam();
  preinstall_updater();
  const fs::path result_file = records_ / "out" / "result.json";
  fs::create_directories(result_file.parent_path());
  auto argv = arguments();
  argv.insert(argv.end(), {"--json", "--result-file", result_file.string()});
  const auto result = run(argv, {{"ZEPRA_STAND_IN_CORE_EXIT", std::to_string(c.code)},
                                 {"ZEPRA_STAND_IN_CORE_EVENTS", "1"},
                                 {"ZEPRA_STAND_IN_CORE_CAUSE", "upload the files: HTTP 507"}});
  EXPECT_EQ(result.exit_code, exit_status(c.code)) << result.standard_error;
  EXPECT_EQ(test::event_schema_problems(result.standard_output), "") << result.standard_output;
  const auto events = test::event_lines(result.standard_output);
  // The list is compared whole, so a missing, doubled or misplaced event fails. It has a single
  // result event, the command's: the engine's own is taken in and not passed on. An engine error
  // event stands before it only when the code is not 0.
  std::vector<std::string> expected = {"command start",
                                       "command stage updater_download started",
                                       "command stage updater_download ended",
                                       "command stage updater_run started",
                                       "command stage updater_run ended",
                                       "command stage engine_verification started",
                                       "command stage engine_verification ended",
                                       "engine start",
                                       "engine stage upload_files started",
                                       "engine stage upload_files ended"};
  if (c.code != 0) expected.push_back("engine error");
  expected.push_back("command result");
  EXPECT_EQ(test::event_outline(events), expected);

  const Json end = test::events_of(events, "result").at(0);
  // For 3302 the child's status is 230, so the whole number can only have come from the engine's
  // event.
  EXPECT_EQ(end["result"], c.code);
  EXPECT_EQ(end["result_name"], c.result_name);
  EXPECT_EQ(end["exit_status"], exit_status(c.code));
  EXPECT_EQ(end["build_id"], c.code == 0 ? Json("SB1") : Json(nullptr));
  EXPECT_EQ(end["plan"], nullptr);
  // The engine's warning passed on; the command's own too (-pw).
  const auto warnings = test::events_of(events, "warning");
  // Warnings do not appear in the outline above, so they are looked for here. Their order does not
  // matter, only that each side's warning is present under its own source.
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w["source"] == "engine" && w["message"] == "stand-in warning: nothing is uploaded";
  }));
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w["source"] == "command" &&
           contains(w["message"].get<std::string>(), "The password on the command line (-pw)");
  }));

  // The result file: the result event's object, the user's alone.
  Json in_file = Json::parse(test::read_file(result_file));
  for (const char* key :
       {"result", "result_name", "exit_status", "build_id", "studio_link", "plan"}) {
    EXPECT_EQ(in_file[key], end[key]) << key;
  }
#if !defined(_WIN32)
  // Mode 0600, compared on the permission bits alone.
  EXPECT_EQ(fs::status(result_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  // Log lines on standard error, none on standard output; the closing line
  // names the whole code and the engine's cause.
  EXPECT_FALSE(contains(result.standard_output, "[INFO]"));
  // With events the line can name the whole code, its name and the cause, as in "exit code 3302";
  // EngineExitCodePassesThrough shows the same line with nothing but the low 8 bits and no cause.
  const std::string closing = c.code == 0
                                  ? "[INFO] ZEPRA Uploader CLI Core result: SUCCESS (exit code 0)"
                                  : "[ERROR] ZEPRA Uploader CLI Core result: FAILED (exit code " +
                                        std::to_string(c.code) + ", " + c.result_name +
                                        "): upload the files: HTTP 507";
  EXPECT_TRUE(contains(plain(result.standard_error), closing)) << result.standard_error;
  EXPECT_TRUE(contains(game_log(), closing));
  for (const std::string& text :
       {result.standard_output, result.standard_error, test::read_file(result_file)}) {
    EXPECT_FALSE(contains(text, PASSWORD));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, BootstrapJsonTest,
                         ::testing::Values(JsonCase{"success", 0, "OK"},
                                           JsonCase{"not_implemented_998", 998, "NOT_IMPLEMENTED"},
                                           JsonCase{"join_refused_3302", 3302,
                                                    "COMPLETE_MULTIPART_CANNOT_RETRY_REQUEST"},
                                           JsonCase{"transfer_refused_3202", 3202,
                                                    "UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The command's own failures end with their error and result events and the
// result file as well; with -hl standard error stays empty.
TEST_F(BootstrapEndToEndTest, CommandsOwnFailureWritesTheResultToo) {
  // 404 is not tried again, so a single answer is enough to end the run with 1903, before an
  // updater or an engine exists.
  serve({.statuses = "404"});
  const fs::path result_file = records_ / "result.json";
  auto argv = arguments();
  argv.insert(argv.end(), {"--json", "-hl", "--result-file", result_file.string()});
  const auto result = run(argv);
  EXPECT_EQ(result.exit_code, exit_status(1903));
  // With --json the log lines go to standard error and -hl hides them there, so the stream must be
  // empty and not merely free of this failure.
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(test::event_schema_problems(result.standard_output), "") << result.standard_output;
  const auto events = test::event_lines(result.standard_output);
  // The failed stage is still closed with its "ended" event; the error follows it and the result
  // comes last. No stage after the failed one may start.
  EXPECT_EQ(test::event_outline(events),
            (std::vector<std::string>{"command start", "command stage updater_download started",
                                      "command stage updater_download ended", "command error",
                                      "command result"}));
  const Json error = test::events_of(events, "error").at(0);
  EXPECT_EQ(error["result"], 1903);
  EXPECT_EQ(error["stage"], "updater_download");
  EXPECT_TRUE(contains(error["message"].get<std::string>(),
                       "make ZEPRA Updater present: Failed to download ZEPRA Updater; HTTP status "
                       "code 404"))
      << error;
  const Json in_file = Json::parse(test::read_file(result_file));
  EXPECT_EQ(in_file["result"], 1903);
  EXPECT_EQ(in_file["result_name"], "CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_CANNOT_RETRY_REQUEST");
  EXPECT_EQ(in_file["exit_status"], exit_status(1903));
}

// What the command does not believe: lines that are no event of the engine
// are named and dropped, and a result that the exit status contradicts gives
// way to the exit status.
TEST_F(BootstrapEndToEndTest, EngineLinesThatAreNoEventsAreRefused) {
  preinstall_updater();
  // Lines for the engine to print among its events: plain text, a result with another version, a
  // result that claims to be the command's, and 70000 opening brackets that never close. The two
  // results say 0 and would turn this failure into a success if they were believed.
  const fs::path lines = records_ / "lines.txt";
  std::ofstream(lines) << "not json\n"
                       << R"({"version": 2, "event": "result", "source": "engine", "result": 0})"
                       << "\n"
                       << R"({"version": 1, "event": "result", "source": "command", "result": 0})"
                       << "\n"
                       << std::string(70000, '[') << "\n";
  auto argv = arguments();
  argv.push_back("--json");
  const auto result = run(argv, {{"ZEPRA_STAND_IN_CORE_EXIT", "5"},
                                 {"ZEPRA_STAND_IN_CORE_REPORTED", "0"},
                                 {"ZEPRA_STAND_IN_CORE_EVENTS", "1"},
                                 {"ZEPRA_STAND_IN_CORE_EVENT_LINES", lines.string()}});
  // 5 fits into 8 bits, so the status is the same on each system. It wins over the reported 0,
  // both here and in the command's result event.
  EXPECT_EQ(result.exit_code, 5);
  EXPECT_EQ(test::event_schema_problems(result.standard_output), "") << result.standard_output;
  const auto events = test::event_lines(result.standard_output);
  EXPECT_EQ(test::events_of(events, "result").at(0)["result"], 5);
  const std::string err = plain(result.standard_error);
  for (const char* problem :
       {"the line is no JSON", "the event has no version 1", "the event is not the engine's"}) {
    EXPECT_TRUE(contains(err, std::string("Ignored a line of the engine's events: ") + problem))
        << problem << "\n"
        << err;
  }
  EXPECT_TRUE(contains(err, "The engine reported result 0 but ended with exit code 5"));
}

// --dry-run reaches the engine, whose plan becomes the command's result.
TEST_F(BootstrapEndToEndTest, DryRunIsPassedOnAndItsPlanReported) {
  preinstall_updater();
  auto argv = arguments();
  // The order matters for the check on the engine's arguments: --dry-run must be the last of them,
  // so the --json given after it is not simply copied along.
  argv.insert(argv.end(), {"--dry-run", "--json"});
  const auto result = run(argv, {{"ZEPRA_STAND_IN_CORE_EVENTS", "1"}});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(core_runs().at(0).back(), "--dry-run");
  const auto events = test::event_lines(result.standard_output);
  // The first start event is the command's own, so the command announces the dry run itself. The
  // plan comes from the engine's result; in runs without --dry-run that item is null.
  EXPECT_EQ(test::events_of(events, "start").at(0)["dry_run"], true);
  EXPECT_EQ(test::events_of(events, "result").at(0)["plan"]["files"], 1);
}

}  // namespace
}  // namespace zepra::uploader::cli
