#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"

namespace zepra::uploader {

// Where the password came from.
enum class PasswordSource { COMMAND_LINE, STANDARD_INPUT, ENVIRONMENT, FILE };

// The argument record of the bootstrap command and of the upload engine, built
// once from the command line and the run settings file and never changed.
class UploaderCLIArgs {
 public:
  // The record's fields, in their order.
  struct Fields {
    common::ZEPRAEnv env = common::ZEPRAEnv::LIVE;
    // The game's identifier, unchanged (not trimmed).
    std::string game_id;
    // The build's source directory: absolute and resolved.
    std::filesystem::path source;
    // The build's description, trimmed.
    std::string description;
    std::string user_id;
    // Built with the default mask settings: its masked form is eight "*".
    common::MaskedStr password;
    PasswordSource password_source = PasswordSource::COMMAND_LINE;
    bool hide_progress = false;
    bool hide_logs = false;
    // How many times the engine goes on after a resumable failure; 0 or more.
    int resume_count = 3;
    // Absolute path of the application settings file to use instead of the
    // default one.
    std::optional<std::filesystem::path> app_config;
    // The run settings file the values were read from, if any; it is never
    // passed on.
    std::optional<std::filesystem::path> config;
    // Events as JSON Lines on standard output, log lines on standard error.
    bool json = false;
    // Everything checked up to the first byte of the upload; nothing stored.
    bool dry_run = false;
    // Where the result object goes (absolute); the program that was given it
    // writes it, so it is never passed on.
    std::optional<std::filesystem::path> result_file;
  };

  // Fails with ValueError for a negative `resume_count`. The password keeps
  // only its value; its mask settings are the defaults.
  explicit UploaderCLIArgs(Fields fields);

  common::ZEPRAEnv env() const noexcept { return fields_.env; }
  const std::string& game_id() const noexcept { return fields_.game_id; }
  const std::filesystem::path& source() const noexcept { return fields_.source; }
  const std::string& description() const noexcept { return fields_.description; }
  const std::string& user_id() const noexcept { return fields_.user_id; }
  const common::MaskedStr& password() const noexcept { return fields_.password; }
  PasswordSource password_source() const noexcept { return fields_.password_source; }
  const std::optional<std::filesystem::path>& config() const noexcept { return fields_.config; }
  bool hide_progress() const noexcept { return fields_.hide_progress; }
  bool hide_logs() const noexcept { return fields_.hide_logs; }
  int resume_count() const noexcept { return fields_.resume_count; }
  const std::optional<std::filesystem::path>& app_config() const noexcept {
    return fields_.app_config;
  }
  bool json() const noexcept { return fields_.json; }
  bool dry_run() const noexcept { return fields_.dry_run; }
  const std::optional<std::filesystem::path>& result_file() const noexcept {
    return fields_.result_file;
  }

  // The upload engine's arguments: "-e" env, "-g" game_id, "-s" source, "-d"
  // description, "-id" user_id, "-pw" password, "-rc" resume_count, then "-hp"
  // and "-hl" when set, "-ac" app_config when present, and "--json" and
  // "--dry-run" when set (the result file is never passed on). The password is in
  // clear unless `masked`; the masked list serves only for logs. The run
  // settings file is never passed on. A value that starts with "-" is joined
  // to its option ("-pw=-s"), so that no reader takes it for an option name;
  // the masked list then holds "-pw=********". Without `with_password` the
  // list has no "-pw" item: the password then travels another way (the
  // engine's environment, ZEPRA_PASSWORD), never on a command line.
  std::vector<std::string> to_command_list(bool masked = false, bool with_password = true) const;

  // The textual form for logs: every field with its value in order, the
  // password masked, as in "UploaderCLIArgs(env=LIVE, game_id='1', ...,
  // password=********, hide_progress=False, ..., app_config=None)", followed
  // by "json=True" and "dry_run=True" when set.
  std::string to_string() const;

 private:
  Fields fields_;
};

std::ostream& operator<<(std::ostream& out, const UploaderCLIArgs& args);

}  // namespace zepra::uploader
