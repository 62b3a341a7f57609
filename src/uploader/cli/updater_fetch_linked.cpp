// The linked download and unpack steps, in a file of their own: a program that
// takes them from the download module never references this file, so the
// linker leaves it and libcurl and libarchive out of that program.
#include "common/util/http_request/http_request.hpp"
#include "uploader/cli/updater_fetch.hpp"

namespace zepra::uploader::cli {

UpdaterFetch linked_updater_fetch() {
  return {[](const std::string& url, const std::filesystem::path& destination) -> long {
            return common::http_download_file(url, destination);
          },
          &updater::extract_zip_package};
}

}  // namespace zepra::uploader::cli
