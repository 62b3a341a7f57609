#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/core/constants.hpp"
#include "common/util/http_request/http_request.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "testing/fake_platform/fake_platform.hpp"

namespace zepra::test {

// A fake platform trusted through the test authority, and a capture of the
// request layer's log.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest() : log_(common::UTIL_LOGGER_NAME) {
    // Loopback traffic must never go through a proxy of the machine.
    zepra::test::set_env("NO_PROXY", "127.0.0.1,localhost");
    zepra::test::set_env("no_proxy", "127.0.0.1,localhost");
    common::set_http_transport_settings({.ca_bundle = shared_test_certificates().ca_cert});
  }
  ~HttpTest() override { common::set_http_transport_settings({}); }

  std::string url(const std::string& path) const { return server_.origin() + path; }

  // The scratch folder outlives the server, whose connection threads stop
  // with it: none of them still holds a socket while the folder is removed.
  TempDir temp_;
  FakePlatform server_;
  LogCapture log_;
};

}  // namespace zepra::test
