// Hostile run settings files through the real command: each ends with a clear
// exit code and message, within a hang guard and a memory ceiling.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace zepra::uploader::cli {
namespace {

namespace fs = std::filesystem;

// Long enough for a loaded machine; a reader that hangs or blows up never
// ends within it.
constexpr auto HANG_GUARD = std::chrono::seconds(20);
#if defined(__SANITIZE_ADDRESS__)
constexpr long MEMORY_CEILING_KIB = 256 * 1024;  // the sanitizer's shadow memory counts too
#else
constexpr long MEMORY_CEILING_KIB = 64 * 1024;
#endif

struct Outcome {
  int exit_code = -1;
  bool hung = false;
  long max_rss_kib = 0;
  std::string standard_error;
};

// Runs the command with `args` in `dir`; standard error is kept in a file.
Outcome run_limited(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv = {ZEPRA_CLI_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_args;
  for (auto& a : argv) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  const std::string err_path = (dir / "stderr.txt").string();
  const std::string dir_text = dir.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // A hard stop as well, so that a runaway reader cannot take the machine's memory.
    const rlimit address_space = {1L << 30, 1L << 30};
    ::setrlimit(RLIMIT_AS, &address_space);
#endif
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    if (err < 0 || null < 0 || ::chdir(dir_text.c_str()) != 0) ::_exit(126);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(c_args[0], c_args.data());
    ::_exit(127);
  }
  Outcome outcome;
  if (pid < 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.hung = true;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.max_rss_kib = usage.ru_maxrss;
  outcome.standard_error = test::read_file(err_path);
  return outcome;
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The billion-laughs form: each anchor a list of `width` aliases of the one before.
std::string alias_bomb(int anchors, int width) {
  std::string out = "a0: &a0 [" + repeat("lol,", width - 1) + "lol]\n";
  for (int i = 1; i < anchors; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
           repeat(prev + ",", width - 1) + prev + "]\n";
  }
  return out;
}

TEST(HostileRunSettingsTest, EveryInputEndsWithAClearOutcome) {
  test::TempDir dir;
  fs::create_directories(dir / "game");
  const std::string source = (dir / "game").string();
  // Everything but the password, so that a file read well ends with the one
  // message that lists only what it lacks.
  auto file_with_game_id = [&](const std::string& game_id) {
    return "build_info:\n  game_id: " + game_id + "\n  source: '" + source +
           "'\n  description: D\ncredential:\n  user_id: u\n";
  };
  const std::string items_prefix =
      "Error: Valid values must be provided via either program parameters or configuration file "
      "for the following items: ";
  const std::string read_failure = "Error: Failed to read config file: ";

  std::string cr_only = file_with_game_id("G");
  for (char& c : cr_only) {
    if (c == '\n') c = '\r';
  }
  // YAML 1.1's other line breaks: NEL, LS and PS.
  auto with_breaks = [&](std::string_view line_break) {
    std::string out;
    for (const char c : file_with_game_id("G")) {
      if (c == '\n') {
        out += line_break;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string nested_chain;
  for (int i = 0; i < 300; ++i) {
    nested_chain += "k" + std::to_string(i) + ": &a" + std::to_string(i) + " " + repeat("[", 400) +
                    (i == 0 ? "1" : "*a" + std::to_string(i - 1)) + repeat("]", 400) + "\n";
  }

  // Large files are written in pieces: the child's peak memory, as the
  // system counts it, starts with the memory of this process at the fork.
  using Writer = std::function<void(std::ostream&)>;
  auto text = [](std::string content) -> Writer {
    return [content](std::ostream& out) { out << content; };
  };
  struct Case {
    std::string name;
    // Writes the file's content; absent with `path` naming something else.
    Writer content;
    std::string path;
    std::string message;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {"a self-referencing alias", text("x: &a [*a]\n"), "",
       read_failure + "YAMLError: error at line 1, column 8: an alias refers to a node that "
                      "holds it"},
      {"a section holding itself", text("build_info: &a {me: *a}\n"), "",
       "an alias refers to a node that holds it"},
      {"300 anchors each nested in 400 brackets", text(nested_chain), "",
       read_failure + "YAMLError: error at line 1, column "},
      {"an alias bomb of 9 anchors", text(alias_bomb(9, 9)), "",
       "more than 10000 values (each alias counted with everything it repeats)"},
      {"an alias bomb of 10 anchors", text(alias_bomb(10, 9)), "", "more than 10000 values"},
      {"/dev/zero", nullptr, "/dev/zero",
       read_failure + "OSError: cannot read '/dev/zero': not a regular file"},
      {"a FIFO nobody writes to", nullptr, "fifo.yaml", "not a regular file"},
      {"50 MB: a flow sequence of integers",
       [](std::ostream& out) {
         const std::string piece = repeat("1,", 512);
         out << "a: [";
         for (int i = 0; i < 50 * 1024; ++i) out << piece;
         out << "1]\n";
       },
       "", "' is larger than 256 KiB; a run settings file holds a few lines"},
      {"50 MB: 2.4 million keys",
       [](std::ostream& out) {
         for (int i = 0; i < 2400000; ++i) out << 'k' << i << ": 123456789012\n";
       },
       "", "' is larger than 256 KiB"},
      {"a value holding NUL", text(file_with_game_id(std::string("P\0n", 3))), "",
       items_prefix + "`game_id`, `password`"},
      {"an escaped NUL", text(file_with_game_id("\"P\\0n\"")), "",
       items_prefix + "`game_id`, `password`"},
      {"the escapes \\N and \\_", text(file_with_game_id("\"G\\N\\_\"")), "",
       items_prefix + "`password` ("},
      {"an unterminated quoted scalar", text(file_with_game_id("\"G")), "",
       read_failure +
           "YAMLError: error at line 2, column 12: a quoted scalar has no closing quote"},
      {"CR-only line ends", text(cr_only), "", items_prefix + "`password` ("},
      {"NEL line ends", text(with_breaks("\xC2\x85")), "", items_prefix + "`password` ("},
      {"LS line ends", text(with_breaks("\xE2\x80\xA8")), "", items_prefix + "`password` ("},
      {"PS line ends", text(with_breaks("\xE2\x80\xA9")), "", items_prefix + "`password` ("},
      {"a C0 control in a value", text(file_with_game_id("G\x01")), "",
       items_prefix + "`game_id`, `password`"},
      {"DEL in a value", text(file_with_game_id("'G\x7F'")), "",
       items_prefix + "`game_id`, `password`"},
      {"a C1 control in a value", text(file_with_game_id("G\xC2\x9B")), "",
       items_prefix + "`game_id`, `password`"},
      {"a stray NUL after the last line", text(file_with_game_id("G") + std::string(1, '\0')), "",
       read_failure + "YAMLError: error at line 7, column 1: unacceptable character #x0000: "
                      "special characters are not allowed"},
      {"an escape in a comment", text("# \x1B[2J\n" + file_with_game_id("G")), "",
       read_failure + "YAMLError: error at line 1, column 3: unacceptable character #x001B"},
      {"the merge key",
       text("defaults: &d {game_id: G, source: '" + source +
            "', description: D}\nbuild_info:\n  <<: *d\ncredential: {user_id: u}\n"),
       "", items_prefix + "`password` ("},
  };
  ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (c.content) {
      path = "run.yaml";
      std::ofstream out(dir / path, std::ios::binary);
      c.content(out);
    }
    const Outcome outcome = run_limited({"-c", path}, dir.path());
    ASSERT_FALSE(outcome.hung) << "no answer within the guard";
    EXPECT_EQ(outcome.exit_code, 1) << outcome.standard_error;
    EXPECT_NE(outcome.standard_error.find(c.message), std::string::npos) << outcome.standard_error;
    EXPECT_EQ(std::count(outcome.standard_error.begin(), outcome.standard_error.end(), '\n'), 1)
        << outcome.standard_error;
    EXPECT_LT(outcome.max_rss_kib, MEMORY_CEILING_KIB);
  }
}

}  // namespace
}  // namespace zepra::uploader::cli
