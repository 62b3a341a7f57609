// The storage session on the shared transport policy: the stall guard, the
// answer bound and the stop token, against a scripted storage.
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/scripted_storage.hpp"
#include "testing/fake_platform/fake_platform.hpp"
#include "uploader/util/storage/s3_client.hpp"

namespace zepra::uploader::storage {
namespace {

using test::ScriptedResponse;

class StorageTransportTest : public ::testing::Test {
 protected:
  StorageTransportTest() : storage_(server_, "bucket") {
    // Loopback traffic must never go through a proxy of the machine.
    zepra::test::set_env("NO_PROXY", "127.0.0.1,localhost");
    zepra::test::set_env("no_proxy", "127.0.0.1,localhost");
  }

  StorageLocation location() const {
    StorageLocation location;
    location.endpoint = server_.origin();
    location.bucket_name = common::MaskedStr("bucket");
    location.access_key = common::MaskedStr("AKIDTRANSPORT");
    location.secret_key = common::MaskedStr("transport-secret");
    location.region_name = common::MaskedStr("ap-northeast-2");
    location.ca_bundle = test::shared_test_certificates().ca_cert;
    location.stall_timeout_seconds = 1;
    return location;
  }

  test::FakePlatform server_;
  test::ScriptedStorage storage_;
};

TEST_F(StorageTransportTest, StalledAnswerEndsByTheGuardAndCanBeRetried) {
  server_.script("PUT", storage_.path_of("hangs"), ScriptedResponse{.hang = true});
  StorageSession session(location());
  try {
    session.put_object("hangs", "bytes");
    FAIL() << "no error";
  } catch (const StorageRequestError& error) {
    EXPECT_EQ(error.status(), 0);
    EXPECT_TRUE(error.retryable());
    EXPECT_NE(std::string(error.what())
                  .find("PUT hangs: TimeoutError: No data received for 1 "
                        "seconds"),
              std::string::npos)
        << error.what();
  }
  // The session goes on with the next request on the same handle.
  EXPECT_EQ(session.put_object("after", "bytes"), md5_hex("bytes"));
}

TEST_F(StorageTransportTest, AnswerLongerThanTheBoundIsRefused) {
  server_.script("GET", storage_.path_of("listed"),
                 ScriptedResponse{.body = std::string(5 * 1024 * 1024, 'x'),
                                  .content_type = "application/xml"});
  StorageSession session(location());
  try {
    session.list_parts("listed", "upload-1");
    FAIL() << "no error";
  } catch (const StorageRequestError& error) {
    EXPECT_FALSE(error.retryable());
    EXPECT_NE(std::string(error.what()).find("the answer is longer than allowed"),
              std::string::npos)
        << error.what();
  }
}

TEST_F(StorageTransportTest, StopRequestEndsARequestThatWaits) {
  server_.script("PUT", storage_.path_of("waits"), ScriptedResponse{.hang = true});
  std::stop_source stop;
  StorageLocation patient = location();
  patient.stall_timeout_seconds = 600;
  StorageSession session(patient, {stop.get_token(), nullptr});
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_THROW(session.put_object("waits", "bytes"), StorageStopped);
  stopper.join();
}

}  // namespace
}  // namespace zepra::uploader::storage
