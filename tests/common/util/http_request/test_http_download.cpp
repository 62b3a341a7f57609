#include <gtest/gtest.h>

#include "http_test_fixture.hpp"

namespace zepra::test {
namespace {

using common::http_download_file;

class HttpDownloadTest : public HttpTest {};

TEST_F(HttpDownloadTest, WritesBodyAndLogsStreamedRequest) {
  server_.script("GET", "/tools/UploadTool/ZEPRAUpdater.zip",
                 ScriptedResponse{.body = "zip bytes", .content_type = "application/zip"});
  const auto dest = temp_ / "ZEPRAUpdater.zip";

  EXPECT_EQ(http_download_file(url("/tools/UploadTool/ZEPRAUpdater.zip"), dest), 200);

  EXPECT_EQ(read_file(dest), "zip bytes");
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                "Making HTTP request: [GET] " + url("/tools/UploadTool/ZEPRAUpdater.zip"),
                "  * Download file destination path: " + dest.string(),
                "Verify server's TLS certificate: True",
                "Stream response: True",
                "Ignoring timeout for stream request.",
                "HTTP request succeeded: status code 200",
            }));
}

}  // namespace
}  // namespace zepra::test
