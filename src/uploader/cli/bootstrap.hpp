#pragma once

#include <filesystem>
#include <string_view>

#include "uploader/cli/updater_fetch.hpp"
#include "uploader/data/uploader_cli_args.hpp"

namespace zepra::uploader::cli {

// The upload engine's place beside the command.
inline constexpr std::string_view ENGINE_EXECUTABLE_NAME = "ZEPRAUploaderCLICore.exe";
// The engine's detached Ed25519 signature beside it, made with the updater
// signing key; the updater installs it with the engine.
inline constexpr std::string_view ENGINE_SIGNATURE_FILE_NAME = "ZEPRAUploaderCLICore.exe.sig";

// The command's stages after parsing: context start-up, updater presence,
// updater run, engine run (only an engine that verifies against its signature
// is started; one that does not ends with 1906). Returns the exit code: the
// engine's own, the number of the stage result that ended the run, 128 + the
// signal (130 for Ctrl+C) when a request to end came while the updater ran,
// 999 on an unexpected failure. Both children run supervised: such requests
// are passed on to them, and they stop when the command is killed. A missing updater is downloaded
// and unpacked with `fetch`. Log outputs are flushed before it returns.
int run_bootstrap(const UploaderCLIArgs& args, const UpdaterFetch& fetch);

}  // namespace zepra::uploader::cli
