// The download and unpack steps linked into the program (target
// zepra_uploader_fetch, with libcurl and libarchive).
#include "common/util/http_request/http_request.hpp"
#include "uploader/cli/updater_fetch.hpp"

namespace zepra::uploader::cli {

UpdaterFetch linked_updater_fetch() {
  return {[](const std::string& url, const std::filesystem::path& destination,
             std::uint64_t max_bytes) -> long {
            return common::http_download_file(url, destination, max_bytes);
          },
          &updater::extract_zip_package};
}

}  // namespace zepra::uploader::cli
