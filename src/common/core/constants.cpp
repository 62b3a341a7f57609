#include "common/core/constants.hpp"

#include <mutex>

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

}  // namespace

void init_process_args(int argc, const char* const* argv) {
  ProcessArgs& state = process_args();
  std::call_once(state.once, [&] {
    for (int i = 1; i < argc; ++i) state.args.emplace_back(argv[i]);
  });
}

const std::filesystem::path& SCRIPT_DIRECTORY() {
  static const std::filesystem::path directory = platform::executable_path().parent_path();
  return directory;
}

bool IS_CURRENT_PROCESS_EXECUTABLE() {
  static const bool installed = platform::get_env("ZEPRA_DEV_RUN").value_or("") != "1";
  return installed;
}

const std::vector<std::string>& CURRENT_PROCESS_ARGS() {
  ProcessArgs& state = process_args();
  std::call_once(state.once, [] {});
  return state.args;
}

const std::vector<std::string>& CURRENT_PROCESS_EXECUTE_COMMANDS() {
  static const std::vector<std::string> commands = [] {
    std::vector<std::string> out{platform::executable_path().string()};
    const auto& args = CURRENT_PROCESS_ARGS();
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }();
  return commands;
}

}  // namespace zepra::common
