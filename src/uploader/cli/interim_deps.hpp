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

std::string cdn_origin(common::ZEPRAEnv env);
std::string updater_public_key();
long http_download_file(const std::string& url, const std::filesystem::path& destination);

}  // namespace zepra::uploader::interim
