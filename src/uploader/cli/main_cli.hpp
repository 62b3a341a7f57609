#pragma once

#include <filesystem>
#include <string>

#include "uploader/cli/updater_fetch.hpp"

namespace zepra::uploader::cli {

// What `--version` prints: the command's version, then the updater's and the
// engine's beside it in `directory`, or "(not installed)".
std::string version_text(const std::filesystem::path& directory);

// The whole bootstrap command, which downloads and unpacks a missing updater
// with `fetch`; returns the process exit code.
int main_cli(int argc, char** argv, const UpdaterFetch& fetch);

// Flushes every log output and the standard streams, then ends the process at
// once with `exit_code`: the destructors of static objects and the exit
// handlers of the libraries (OpenSSL's clean-up among them) free only memory
// that the ending process gives back anyway. Builds with a sanitizer end
// normally, so that its checks at exit still run.
[[noreturn]] void end_process(int exit_code);

}  // namespace zepra::uploader::cli
