// Stand-in for the platform's updater ZEPRAUpdater.
//
//   ZEPRAUpdater.exe <ENV> <service code> <target directory>
//                    [-v <version>] [-c <config>] [-t <theme>] [-ss] [-cl] [-lc <code>]
//
// It installs the upload engine that its package carries
// (payload/ZEPRAUploaderCLICore.exe beside it) and the engine's detached
// signature (payload/ZEPRAUploaderCLICore.exe.sig) into the target directory,
// or the stand-in engine and its signature (payload/stand-in/) when told to.
// Exit codes: 0 installed, 2 already current, 3 replaced itself (start again),
// 1 failed. Its behaviour is chosen by environment variables:
//
//   ZEPRA_STAND_IN_UPDATER_MODE    install (default) | self-update |
//                                  self-update-tampered | fail | no-install
//   ZEPRA_STAND_IN_UPDATER_EXIT    exit code of "fail" (default 1)
//   ZEPRA_STAND_IN_UPDATER_ENGINE  real (default) | stand-in: which engine to
//                                  install (the stand-in has test switches)
//   ZEPRA_STAND_IN_UPDATER_CREDENTIALS  file that receives, as one JSON line
//                                  per run, whether ZEPRA_PASSWORD and
//                                  ZEPRA_USER_ID are in its environment
//   ZEPRA_STAND_IN_UPDATER_RECORD  file that receives each run's arguments
//                                  as one JSON line
//
// "self-update" answers 3 once: it rewrites its own file (same bytes) and
// ends; the restart, which carries "-ss", installs. "self-update-tampered"
// appends a byte while doing so, as a corrupted self-update would.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "apps/stand_in/stand_in_record.hpp"

namespace fs = std::filesystem;
using namespace zepra::stand_in;

namespace {

int usage(const char* problem) {
  std::fprintf(stderr, "ZEPRAUpdater (stand-in): %s\n", problem);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 (on Windows from the wide command line).
  const std::vector<std::string> args = zepra::platform::main_arguments(argc, argv);
  const int count = static_cast<int>(args.size());
  record_arguments("ZEPRA_STAND_IN_UPDATER_RECORD", args);
  if (const auto path = env("ZEPRA_STAND_IN_UPDATER_CREDENTIALS")) {
    const nlohmann::json line = {
        {"password", zepra::platform::get_env("ZEPRA_PASSWORD").has_value()},
        {"user_id", zepra::platform::get_env("ZEPRA_USER_ID").has_value()}};
    std::ofstream(utf8_path(*path), std::ios::app | std::ios::binary) << line.dump() << '\n';
  }
  if (count < 4) return usage("expected <ENV> <service code> <target directory>");
  const std::set<std::string> envs = {"DEV", "DEV2", "QA", "QA2", "SANDBOX", "LIVE"};
  if (!envs.count(args[1])) return usage("unknown environment");
  const std::string service = args[2];
  if (service != "65104" && service != "65102") return usage("unknown service code");
  const fs::path target = utf8_path(args[3]);
  bool skip_self_update = false;
  for (int i = 4; i < count; ++i) {
    const std::string& item = args[i];
    if (item == "-ss") {
      skip_self_update = true;
    } else if (item == "-v" || item == "-c" || item == "-t" || item == "-lc") {
      if (++i >= count) return usage("option without value");
    } else if (item != "-cl") {
      return usage("unknown option");
    }
  }

  const std::string mode = env("ZEPRA_STAND_IN_UPDATER_MODE").value_or("install");
  try {
    // The path it was started by (the command starts it from a held copy on
    // Linux, whose own path is no folder of the package).
    const fs::path self = fs::absolute(utf8_path(args[0]));
    if (mode == "fail") {
      const int code = std::stoi(env("ZEPRA_STAND_IN_UPDATER_EXIT").value_or("1"));
      std::printf("ZEPRAUpdater (stand-in): update failed (%d)\n", code);
      return code;
    }
    if ((mode == "self-update" || mode == "self-update-tampered") && !skip_self_update) {
      std::string bytes = read_bytes(self);
      if (mode == "self-update-tampered") bytes.push_back('\0');
#if defined(_WIN32)
      // A running program's file cannot be replaced on Windows, only moved
      // aside; the next start removes it.
      fs::path old = self;
      old += ".old";
      fs::remove(old);
      fs::rename(self, old);
#endif
      replace_file(self, bytes);
      std::printf("ZEPRAUpdater (stand-in): updated itself, start me again\n");
      return 3;
    }
    if (mode == "no-install") {
      std::printf("ZEPRAUpdater (stand-in): nothing to do\n");
      return 2;
    }
    if (mode != "install" && mode != "self-update" && mode != "self-update-tampered") {
      return usage("unknown ZEPRA_STAND_IN_UPDATER_MODE");
    }
    const std::string engine_kind = env("ZEPRA_STAND_IN_UPDATER_ENGINE").value_or("real");
    if (engine_kind != "real" && engine_kind != "stand-in") {
      return usage("unknown ZEPRA_STAND_IN_UPDATER_ENGINE");
    }
    const fs::path payload = engine_kind == "real" ? self.parent_path() / "payload"
                                                   : self.parent_path() / "payload" / "stand-in";
    const std::string engine = read_bytes(payload / "ZEPRAUploaderCLICore.exe");
    const std::string signature = read_bytes(payload / "ZEPRAUploaderCLICore.exe.sig");
    if (engine.empty() || signature.empty()) return usage("the package carries no signed engine");
    const fs::path installed = target / "ZEPRAUploaderCLICore.exe";
    const fs::path installed_signature = target / "ZEPRAUploaderCLICore.exe.sig";
    std::error_code ec;
    if (fs::is_regular_file(installed, ec) && read_bytes(installed) == engine &&
        fs::is_regular_file(installed_signature, ec) &&
        read_bytes(installed_signature) == signature) {
      std::printf("ZEPRAUpdater (stand-in): ZEPRAUploaderCLICore is current\n");
      return 2;
    }
    fs::create_directories(target);
    replace_file(installed_signature, signature);
    replace_file(installed, engine);
    std::printf("ZEPRAUpdater (stand-in): installed ZEPRAUploaderCLICore into %s\n",
                path_text(target).c_str());
    return 0;
  } catch (const std::exception& error) {
    return usage(error.what());
  }
}
