/*
 * Holds process-wide values in function-local statics, so each is created on first use whatever
 * the initialization order of other code. The splitter line stays changeable under a mutex, while
 * the process facts are fixed once, with the argument list feeding the restart command.
 */
#include "common/core/constants.hpp"

#include <mutex>
#include <utility>

#include "common/util/utf8_path.hpp"
#include "platform/process_info.hpp"

namespace zepra::common {
namespace {

struct ProcessArgs {
  std::once_flag once;
  std::vector<std::string> args;
};

ProcessArgs& process_args() {
  static ProcessArgs state;
  return state;
}

struct SplitterLine {
  std::mutex mutex;
  std::string line = std::string(100, '=');
};

SplitterLine& splitter_line() {
  static SplitterLine state;
  return state;
}

}  // namespace

std::string SPLITTER_LINE() {
  // Returns a copy made under the lock, so a later replacement cannot affect the caller's string.
  SplitterLine& state = splitter_line();
  std::lock_guard lock(state.mutex);
  return state.line;
}

void set_splitter_line_length(std::string_view character, std::size_t length) {
  std::string line;
  // Sized in bytes: a two-byte character repeated 100 times reserves 200.
  line.reserve(character.size() * length);
  for (std::size_t i = 0; i < length; ++i) line += character;
  SplitterLine& state = splitter_line();
  std::lock_guard lock(state.mutex);
  state.line = std::move(line);
}

std::string_view to_string(Architecture architecture) noexcept {
  return architecture == Architecture::X86 ? "X86" : "X64";
}

std::optional<Architecture> architecture_from_string(std::string_view text) noexcept {
  if (text == "X86") return Architecture::X86;
  if (text == "X64") return Architecture::X64;
  return std::nullopt;
}

void init_process_args(int argc, const char* const* argv) {
  ProcessArgs& state = process_args();
  std::call_once(state.once, [&] {
    std::vector<std::string> all = platform::main_arguments(argc, argv);
    // Drops the program path in front; the guard matters because begin() + 1 is invalid on an
    // empty vector.
    if (!all.empty()) state.args.assign(all.begin() + 1, all.end());
  });
}

const std::filesystem::path& SCRIPT_DIRECTORY() {
  static const std::filesystem::path directory = platform::executable_path().parent_path();
  return directory;
}

bool IS_CURRENT_PROCESS_EXECUTABLE() {
  // Only the exact value "1" marks a development run; unset, empty or "true" all count as
  // installed.
  static const bool installed = platform::get_env("ZEPRA_DEV_RUN").value_or("") != "1";
  return installed;
}

const std::vector<std::string>& CURRENT_PROCESS_ARGS() {
  ProcessArgs& state = process_args();
  // Uses up the flag, so a later init_process_args cannot change a list already handed out by
  // reference. It also waits for an initialization running on another thread.
  std::call_once(state.once, [] {});
  return state.args;
}

const std::vector<std::string>& CURRENT_PROCESS_EXECUTE_COMMANDS() {
  static const std::vector<std::string> commands = [] {
    std::vector<std::string> out{path_to_utf8(platform::executable_path())};
    const auto& args = CURRENT_PROCESS_ARGS();
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }();
  return commands;
}

}  // namespace zepra::common
