#pragma once

#include "uploader/core/uploader_result.hpp"
#include "uploader/data/uploader_cli_args.hpp"

namespace zepra::uploader::cli {

// The upload engine ZEPRAUploaderCLICore: reads the engine's command line
// with the command's parser and returns the process exit code.
int main_cli_core(int argc, char** argv);

// The engine's stages after parsing. Starts the execution context in engine
// mode, then: upload set-up (source directory, upload records), sign-in with
// the refresh thread running throughout, product metadata, the exception
// file list, continue-check (resume, or abort a stale build) or launch and
// register, the upload of the files (restarted up to `resume_count` times
// after a resumable result), the manifest, finish (SUCCESS, or FAIL with the
// failing result; nothing after Ctrl+C, so that the build stays continuable),
// clean-up of the upload records
// and sign-out, after a failure too. Gives the first failing result, OK
// after a complete upload, STOPPED when Ctrl+C ended it.
UploaderResult run_upload_engine(const UploaderCLIArgs& args);

}  // namespace zepra::uploader::cli
