#pragma once

// Interim stand-ins for the option parser, request layer, settings and logger
// set-up, until those parts are in the tree. Replaced, not extended.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"

namespace zepra::uploader::interim {

struct CliArgs {
  common::ZEPRAEnv env = common::ZEPRAEnv::LIVE;
  std::string game_id;
  std::filesystem::path source;
  std::string description;
  std::string user_id;
  common::MaskedStr password;
  bool hide_progress = false;
  bool hide_logs = false;
  int resume_count = 3;
  std::optional<std::filesystem::path> app_config;

  std::vector<std::string> to_command_list(bool masked = false) const;
  std::string text() const;
};

// Parses the command line; on failure prints to stderr and sets `exit_code`.
std::optional<CliArgs> parse_cli_args(int argc, char** argv, int& exit_code);

std::string cdn_origin(common::ZEPRAEnv env);
std::string updater_public_key();
long http_download_file(const std::string& url, const std::filesystem::path& destination);

}  // namespace zepra::uploader::interim
