// The download module: the updater acquisition's download and unpack steps
// with libcurl and libarchive, loaded by ZEPRAUploaderCLI only when it has to
// fetch the updater. Everything else it uses (logging, settings, errors) it
// takes from the command that loads it, so both share one state.
#include "common/util/http_request/http_request.hpp"
#include "uploader/cli/updater_fetch.hpp"

namespace {

using namespace zepra;

long download(const std::string& url, const std::filesystem::path& destination) {
  return common::http_download_file(url, destination);
}

const uploader::cli::UpdaterFetchFunctions FUNCTIONS = {&download,
                                                        &uploader::updater::extract_zip_package};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zepra::uploader::cli::UpdaterFetchFunctions*
zepra_updater_fetch_functions() {
  return &FUNCTIONS;
}
