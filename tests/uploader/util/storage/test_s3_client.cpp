#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/object_storage.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/storage/s3_client.hpp"
#include "uploader/util/storage/s3_xml.hpp"

namespace zepra::uploader::storage {
namespace {

using test::LocalObjectStorage;

// One storage server for the whole suite: starting s3rver takes a moment.
class StorageSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { storage_ = new LocalObjectStorage(); }
  static void TearDownTestSuite() {
    delete storage_;
    storage_ = nullptr;
  }
  static LocalObjectStorage* storage_;
};
LocalObjectStorage* StorageSessionTest::storage_ = nullptr;

TEST_F(StorageSessionTest, StoredObjectsAreWhatAnIndependentClientDownloads) {
  StorageSession session(storage_->location());
  struct Case {
    std::string key;
    std::string body;
  };
  const Case cases[] = {
      {"plain.txt", "hello"},
      {"dir/sub dir/a+b&c=d.bin", std::string("\0\x01\xff binary", 10)},
      {"\xeb\xa0\x88\xeb\xb2\xa8/\xeb\xa7\xb5 01.pak", "unicode key"},
      {"empty.dat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(session.put_object(c.key, c.body), md5_hex(c.body));
    const auto info = session.head_object(c.key);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, c.body.size());
    EXPECT_EQ(info->etag, md5_hex(c.body));
  }
  const auto objects = storage_->objects_by_boto3();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(objects.contains(c.key));
    EXPECT_EQ(objects[c.key]["md5"], md5_hex(c.body));
    EXPECT_EQ(objects[c.key]["size"], c.body.size());
  }
  EXPECT_FALSE(session.head_object("no such key").has_value());
}

TEST_F(StorageSessionTest, MultipartObjectIsThePartsJoined) {
  StorageSession session(storage_->location());
  const std::string part1(5 * 1024 * 1024, 'a');
  const std::string part2 = "the short last part";
  const std::string upload_id = session.create_multipart_upload("big/object.bin");
  ASSERT_FALSE(upload_id.empty());
  std::vector<StoragePart> parts;
  parts.push_back({1, session.upload_part("big/object.bin", upload_id, 1, part1), part1.size()});
  parts.push_back({2, session.upload_part("big/object.bin", upload_id, 2, part2), part2.size()});
  EXPECT_EQ(parts[0].etag, md5_hex(part1));
  EXPECT_EQ(parts[1].etag, md5_hex(part2));
  // s3rver offers no part listing: absent, not an error.
  EXPECT_FALSE(session.list_parts("big/object.bin", upload_id).has_value());
  const std::string etag = session.complete_multipart_upload("big/object.bin", upload_id, parts);
  // S3 answers the multipart form, s3rver the MD5 of the whole object.
  EXPECT_TRUE(etag == multipart_etag({md5_hex(part1), md5_hex(part2)}) ||
              etag == md5_hex(part1 + part2))
      << etag;
  EXPECT_EQ(storage_->objects_by_boto3()["big/object.bin"]["md5"], md5_hex(part1 + part2));
}

TEST_F(StorageSessionTest, RefusedSignaturesAreNotRetryableAndStoreNothing) {
  struct Case {
    const char* name;
    std::string access_key;
    std::string secret_key;
    std::string region;
    const char* code;
  };
  const Case cases[] = {
      {"wrong secret", "", "not-the-secret", "", "SignatureDoesNotMatch"},
      {"unknown key", "AKIDUNKNOWN", "", "", "InvalidAccessKeyId"},
      {"other region", "", "", "eu-west-1", "AuthorizationHeaderMalformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorageLocation location = storage_->location(c.secret_key);
    if (!c.access_key.empty()) location.access_key = common::MaskedStr(c.access_key);
    if (!c.region.empty()) location.region_name = common::MaskedStr(c.region);
    StorageSession session(location);
    try {
      session.put_object(std::string("refused/") + c.name, "x");
      FAIL() << "stored with bad credentials";
    } catch (const StorageRequestError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_FALSE(error.retryable());
      EXPECT_GE(error.status(), 400);
      // The secret never shows in a failure text.
      EXPECT_EQ(std::string(error.what()).find(location.secret_key.value()), std::string::npos);
    }
  }
  EXPECT_FALSE(StorageSession(storage_->location()).head_object("refused/wrong secret"));
}

TEST_F(StorageSessionTest, StopFlagEndsATransfer) {
  std::stop_source stop;
  stop.request_stop();
  StorageSession session(storage_->location(), TransferHooks{stop.get_token(), nullptr});
  EXPECT_THROW(session.put_object("stopped.bin", std::string(1024 * 1024, 'z')), StorageStopped);
}

TEST_F(StorageSessionTest, ProgressCountsTheBytesSent) {
  std::uint64_t sent = 0;
  StorageSession session(storage_->location(),
                         TransferHooks{{}, [&](std::uint64_t n) { sent += n; }});
  session.put_object("progress.bin", std::string(300000, 'p'));
  EXPECT_EQ(sent, 300000u);
}

TEST(StorageSession, RefusesAnEndpointThatIsNotHttps) {
  StorageLocation location;
  location.endpoint = "http://127.0.0.1:9";
  EXPECT_THROW(StorageSession{location}, StorageError);
}

TEST(StorageSession, NoAnswerIsRetryable) {
  StorageLocation location;
  location.endpoint = "https://127.0.0.1:9";  // nothing listens on the discard port
  location.bucket_name = common::MaskedStr("b");
  location.region_name = common::MaskedStr("r");
  StorageSession session(location);
  try {
    session.put_object("k", "v");
    FAIL();
  } catch (const StorageRequestError& error) {
    EXPECT_EQ(error.status(), 0);
    EXPECT_TRUE(error.retryable());
  }
}

TEST(StorageNames, KeysAreEncodedAsInTheSignature) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "a/b.txt"}, {"sp ace+plus", "sp%20ace%2Bplus"},
      {"~-_.", "~-_."},       {"%?#&=", "%25%3F%23%26%3D"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [key, encoded] : cases) EXPECT_EQ(uri_encode_key(key), encoded) << key;
  EXPECT_EQ(regional_endpoint("eu-west-1"), "https://s3.eu-west-1.amazonaws.com");
}

TEST(StorageHashes, MultipartEtagIsTheMd5OfThePartMd5s) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // Known value: two parts "a" and "b".
  EXPECT_EQ(multipart_etag({md5_hex("a"), md5_hex("b")}),
            md5_hex(std::string("\x0c\xc1\x75\xb9\xc0\xf1\xb6\xa8\x31\xc3\x99\xe2\x69\x77\x26\x61"
                                "\x92\xeb\x5f\xfe\xe6\xae\x2f\xec\x3a\xd7\x1c\x77\x75\x31\x57\x8f",
                                32)) +
                "-2");
}

TEST(StorageXml, ElementsAndEntities) {
  const std::string xml =
      "<?xml version=\"1.0\"?><ListPartsResult xmlns=\"x\"><IsTruncated>false</IsTruncated>"
      "<Part><PartNumber>1</PartNumber><ETag>&quot;ab&quot;</ETag><Size>5</Size></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>&#34;cd&#x22;</ETag><Size>7</Size></Part>"
      "<Empty/><Message>a &amp; b &lt;c&gt; &bogus; &</Message></ListPartsResult>";
  EXPECT_EQ(xml_text(xml, "IsTruncated"), "false");
  EXPECT_EQ(xml_text(xml, "Message"), "a & b <c> &bogus; &");
  EXPECT_EQ(xml_text(xml, "Empty"), "");
  EXPECT_EQ(xml_text(xml, "Missing"), std::nullopt);
  const auto parts = xml_blocks(xml, "Part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(xml_text(parts[0], "ETag"), "\"ab\"");
  EXPECT_EQ(xml_text(parts[1], "ETag"), "\"cd\"");
  EXPECT_EQ(xml_text(parts[1], "Size"), "7");
  EXPECT_EQ(xml_text("<Code>unterminated", "Code"), std::nullopt);
}

}  // namespace
}  // namespace zepra::uploader::storage
