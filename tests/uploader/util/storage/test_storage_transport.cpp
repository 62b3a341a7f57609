// The storage session on the shared transport policy: the stall guard, the
// answer bound and the stop token, against a scripted storage.
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/scripted_storage.hpp"
#include "support/silent_listener.hpp"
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
  // On a connection kept from the request before.
  EXPECT_EQ(session.put_object("before", "bytes"), md5_hex("bytes"));
  try {
    session.put_object("hangs", "bytes");
    FAIL() << "no error";
  } catch (const StorageRequestError& error) {
    EXPECT_EQ(error.status(), 0);
    EXPECT_TRUE(error.retryable());
    EXPECT_EQ(error.failure(), StorageFailure::STALL);
    // An upload that waits for its answer, said as such (not as a download).
    EXPECT_EQ(std::string(error.what()),
              "PUT hangs: TimeoutError: the upload stalled: nothing acknowledged or received for "
              "1 seconds after the whole request body (5 bytes) went out");
  }
  // The session goes on with the next request on the same handle.
  EXPECT_EQ(session.put_object("after", "bytes"), md5_hex("bytes"));
}

// Where a request failed decides how it is counted: no connection (a port
// nothing listens on, a server that takes the connection and never answers
// the handshake, one whose certificate is refused) apart from a stall of a
// connected exchange and from an error answer. The silent server costs the
// connect timeout, not the stall time.
TEST_F(StorageTransportTest, FailuresAreCountedByWhereTheyHappened) {
  test::SilentListener silent;
  test::FakePlatform untrusted(test::ServerCertificate::UNTRUSTED);
  server_.script("PUT", storage_.path_of("busy"), ScriptedResponse{.status = 503});
  server_.script("PUT", storage_.path_of("hangs"), ScriptedResponse{.hang = true});
  struct Case {
    const char* name;
    std::string endpoint;
    const char* key;
    StorageFailure failure;
    bool retryable;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"nothing listens", "https://127.0.0.1:" + std::to_string(test::unused_port()), "k",
       StorageFailure::CONNECTION, true, 0, "ConnectionError: "},
      {"no handshake", "https://127.0.0.1:" + std::to_string(silent.port()), "k",
       StorageFailure::CONNECTION, true, 0, "ConnectionError: no connection within 1 seconds"},
      {"refused certificate", untrusted.origin(), "k", StorageFailure::CONNECTION, false, 0,
       "SSLError: "},
      {"connected, then no answer", server_.origin(), "hangs", StorageFailure::STALL, true, 0,
       "the upload stalled"},
      {"error answer", server_.origin(), "busy", StorageFailure::ANSWER, true, 503, "HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageLocation where = location();
    where.endpoint = c.endpoint;
    where.connect_timeout_seconds = 1;
    // Longer than the connect timeout: a silent handshake must not count as
    // a stall.
    where.stall_timeout_seconds = 2;
    StorageSession session(where);
    try {
      session.put_object(c.key, "bytes");
      ADD_FAILURE() << "no error";
    } catch (const StorageRequestError& error) {
      EXPECT_EQ(to_string(error.failure()), to_string(c.failure)) << error.what();
      EXPECT_EQ(error.retryable(), c.retryable) << error.what();
      EXPECT_EQ(error.status(), c.status);
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(silent.accepted(), 1);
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

// A hostile storage's listings: nothing in them may name a key outside the
// prefix asked for, and a listing must advance or it ends.
TEST_F(StorageTransportTest, ListingsThatLeaveThePrefixOrDoNotAdvanceAreRefused) {
  const auto page = [](const std::string& inner) {
    return ScriptedResponse{.body = "<ListBucketResult>" + inner + "</ListBucketResult>",
                            .content_type = "application/xml"};
  };
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    const char* failure;
  };
  const Case cases[] = {
      {"a key outside the prefix",
       {page("<Contents><Key>B2/other build.bin</Key><Size>1</Size></Contents>")},
       "outside the prefix"},
      {"a key that climbs out",
       {page("<Contents><Key>../B1/x</Key><Size>1</Size></Contents>")},
       "outside the prefix"},
      {"the same token again",
       {page("<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>"),
        page("<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>")},
       "does not advance"},
      {"a size that is no number",
       {page("<Contents><Key>B1/a</Key><Size>1e9</Size></Contents>")},
       "Size is no whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("GET", "/bucket", c.answers);
    StorageSession session(location());
    try {
      session.list_objects("B1/", 100);
      FAIL() << "the listing was taken";
    } catch (const StorageRequestError& error) {
      EXPECT_FALSE(error.retryable());
      EXPECT_NE(std::string(error.what()).find(c.failure), std::string::npos) << error.what();
    }
  }
  server_.script("GET", storage_.path_of("B1/big"),
                 ScriptedResponse{.body = "<ListPartsResult><IsTruncated>true</IsTruncated>"
                                          "<NextPartNumberMarker>1&amp;x=../</"
                                          "NextPartNumberMarker></ListPartsResult>",
                                  .content_type = "application/xml"});
  EXPECT_THROW(StorageSession(location()).list_parts("B1/big", "upload-1"), StorageRequestError);
  // A storage that does not let the credentials list is no failure.
  server_.script("GET", "/bucket", test::ScriptedStorage::error_answer(403, "AccessDenied"));
  EXPECT_EQ(StorageSession(location()).list_objects("B1/", 100), std::nullopt);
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
