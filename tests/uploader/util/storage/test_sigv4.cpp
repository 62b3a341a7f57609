#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/error.hpp"
#include "uploader/util/storage/sigv4.hpp"

namespace zepra::uploader::storage {
namespace {

constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The examples that AWS publishes for Signature V4: those of the S3
// documentation (bucket "examplebucket", 24 May 2013) and of the generic
// test suite (service "service", 30 August 2015).
TEST(SigV4, PublishedExamplesGiveTheirSignatures) {
  struct Case {
    const char* name;
    const char* access_key;
    const char* secret_key;
    const char* service;
    const char* timestamp;
    SigV4Request request;
    const char* signed_headers;
    const char* signature;
  };
  const char* s3_key = "AKIAIOSFODNN7EXAMPLE";
  const char* s3_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const char* suite_key = "AKIDEXAMPLE";
  const char* suite_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const std::string s3_host = "examplebucket.s3.amazonaws.com";
  const Case cases[] = {
      {"S3 GET object with a range",
       s3_key,
       s3_secret,
       "s3",
       "20130524T000000Z",
       {"GET",
        "/test.txt",
        "",
        {{"Host", s3_host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", EMPTY_SHA256},
         {"x-amz-date", "20130524T000000Z"}},
        EMPTY_SHA256},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"S3 PUT object, an encoded key",
       s3_key,
       s3_secret,
       "s3",
       "20130524T000000Z",
       {"PUT",
        "/test%24file.text",
        "",
        {{"Host", s3_host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256",
          "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"S3 GET bucket lifecycle, a query item without value",
       s3_key,
       s3_secret,
       "s3",
       "20130524T000000Z",
       {"GET",
        "/",
        "lifecycle",
        {{"Host", s3_host},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", EMPTY_SHA256}},
        EMPTY_SHA256},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"S3 list objects, a query in order",
       s3_key,
       s3_secret,
       "s3",
       "20130524T000000Z",
       {"GET",
        "/",
        "max-keys=2&prefix=J",
        {{"Host", s3_host},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", EMPTY_SHA256}},
        EMPTY_SHA256},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"suite get-vanilla",
       suite_key,
       suite_secret,
       "service",
       "20150830T123600Z",
       {"GET",
        "/",
        "",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        EMPTY_SHA256},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"suite get-vanilla-query-order-key-case, a query out of order",
       suite_key,
       suite_secret,
       "service",
       "20150830T123600Z",
       {"GET",
        "/",
        "Param2=value2&Param1=value1",
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        EMPTY_SHA256},
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigV4Signer signer(common::MaskedStr(c.access_key), common::MaskedStr(c.secret_key),
                       "us-east-1", c.service);
    const std::string date = std::string(c.timestamp).substr(0, 8);
    EXPECT_EQ(signer.authorization(c.request, c.timestamp),
              std::string("AWS4-HMAC-SHA256 Credential=") + c.access_key + "/" + date +
                  "/us-east-1/" + c.service + "/aws4_request,SignedHeaders=" + c.signed_headers +
                  ",Signature=" + c.signature);
  }
}

TEST(SigV4, CanonicalRequestSortsTrimsAndLowersAsSpecified) {
  const SigV4Request request{"PUT",
                             "/bucket/a%20b",
                             "uploadId=x&partNumber=2",
                             {{"X-Amz-Copy-Source-Range", "bytes=0-9"},
                              {"x-amz-copy-source", "  /bucket/src   key  "},
                              {"Host", "127.0.0.1:8443"}},
                             "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(sigv4_canonical_request(request),
            "PUT\n/bucket/a%20b\npartNumber=2&uploadId=x\n"
            "host:127.0.0.1:8443\nx-amz-copy-source:/bucket/src key\n"
            "x-amz-copy-source-range:bytes=0-9\n\n"
            "host;x-amz-copy-source;x-amz-copy-source-range\nUNSIGNED-PAYLOAD");
}

TEST(SigV4, TimestampsAreUtcAndOnlyThatFormIsSigned) {
  using namespace std::chrono;
  EXPECT_EQ(sigv4_timestamp(system_clock::time_point(seconds(1369353600))), "20130524T000000Z");
  EXPECT_EQ(sigv4_timestamp(system_clock::time_point(seconds(951827696))), "20000229T123456Z");
  SigV4Signer signer(common::MaskedStr("AK"), common::MaskedStr("secret"), "us-east-1");
  const SigV4Request request{"GET", "/", "", {{"host", "h"}}, EMPTY_SHA256};
  for (const char* bad :
       {"", "20130524", "20130524T000000", "2013052XT000000Z", "20130524 000000Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(signer.authorization(request, bad), common::ValueError);
  }
  // The key of a day is derived again for the next day.
  const std::string first = signer.authorization(request, "20130524T000000Z");
  EXPECT_NE(signer.authorization(request, "20130525T000000Z"), first);
  EXPECT_EQ(signer.authorization(request, "20130524T000000Z"), first);
}

}  // namespace
}  // namespace zepra::uploader::storage
