#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/data/zepra_env.hpp"

namespace zepra::uploader::updater {

// Outcome of an updater run.
enum class UpdaterResult {
  // The updater ended with 0: the application was installed or updated.
  UPLOADER_UPDATED = 1,
  // The updater ended with 2, or the caller asked to skip the update.
  UPLOADER_UP_TO_DATE = 2,
  // Any other exit code, a failed verification, or no start at all.
  FAILED = 3,
};

// The optional inputs of `run_updater`, with their defaults.
struct UpdaterRunOptions {
  // "-v" and the application version to install.
  std::optional<int> uploader_version;
  // "-c" and the updater's configuration file.
  std::optional<std::filesystem::path> updater_config_path;
  // "-t" and the theme number.
  std::optional<int> updater_theme_type;
  // "-ss": the updater must not update itself.
  bool skip_update_updater = false;
  // The updater is not run at all.
  bool skip_update_uploader = false;
  // "-cl": the updater runs in its command-line mode.
  bool updater_cli_mode = true;
  // "-lc" and the code, when present and not empty.
  std::optional<std::string> language_code;
  // The key that the updater executable's signature must verify under (PEM or
  // Base64 raw Ed25519). Absent: the deployment settings' updater signing key.
  std::optional<std::string> signing_public_key;
  // Changes to the environment the updater inherits: a value sets a
  // variable, absent removes it (the command keeps its credentials from it).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // What the updater prints goes to standard error (standard output holds
  // the command's events).
  bool output_to_error = false;
};

// The updater's command line: the executable's path, the environment's name,
// the service code, the target directory, then "-v", "-c", "-t", "-ss", "-cl",
// "-lc" as `options` ask for them, in that order.
std::vector<std::string> build_updater_command_line(const std::filesystem::path& updater_path,
                                                    common::ZEPRAEnv env,
                                                    std::string_view service_code,
                                                    const std::filesystem::path& target_directory,
                                                    const UpdaterRunOptions& options);

// A list in the form of the command's log lines: "['a', 'b']".
std::string format_command_list(const std::vector<std::string>& items);

// Runs the updater at `updater_path` for the application `service_code` in
// `target_directory` and waits for it; restarts it with "-ss" while it answers
// 3. Before every start the executable is opened, checked against its
// detached signature `ZEPRAUpdater.exe.sig` beside it, and exactly the checked
// bytes are started. Logs to the uploader logger; never throws.
//
// If the console interrupt (Ctrl+C) arrives while the updater runs, the run is
// not restarted and the result is FAILED; the caller sees
// `platform::interrupt_received()`.
UpdaterResult run_updater(const std::filesystem::path& updater_path, common::ZEPRAEnv env,
                          std::string_view service_code,
                          const std::filesystem::path& target_directory,
                          const UpdaterRunOptions& options = {});

}  // namespace zepra::uploader::updater
