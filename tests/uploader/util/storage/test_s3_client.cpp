/*
 * Checks the storage client against a local S3 gateway that verifies signatures and digests
 * itself, and its answer readers against canned XML and header lines. The fixture's tests share
 * two storages: one behind a proxy that logs requests and plays scripted faults, one reached
 * directly. A typical test sends something through a StorageSession, then confirms it from outside
 * with a boto3 listing or the proxy's log. Because objects, log and fault rules outlive a test,
 * each test uses its own key names, and those that set faults clear them at the end. The plain
 * tests at the end need no gateway: they cover refusals made before a request, key encoding,
 * hashes and parsing.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/http_request/curl_handle.hpp"
#include "support/object_storage.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/storage/s3_client.hpp"
#include "uploader/util/storage/s3_xml.hpp"

namespace zepra::uploader::storage {
namespace {

using test::LocalObjectStorage;

// One bucket for the suite, reached through the proxy (whose log shows what
// the gateway answered), and one reached directly, where nothing stands
// between the client and the gateway's own checks.
class StorageSessionTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share the buckets and the growing
  // log. A test that counts log lines must use keys that no other test sends.
  static void SetUpTestSuite() {
    storage_ = new LocalObjectStorage();
    direct_ = new LocalObjectStorage({}, std::nullopt, test::StorageRoute::DIRECT);
  }
  static void TearDownTestSuite() {
    // Both storages are released after the last test; the pointers are cleared together so that
    // nothing keeps a dangling address.
    delete storage_;
    delete direct_;
    storage_ = direct_ = nullptr;
  }

  // The proxy's log lines of requests for `key`.
  static std::vector<nlohmann::json> requests_for(const std::string& key) {
    std::vector<nlohmann::json> lines;
    for (auto& line : storage_->requests()) {
      // The comparison is exact and uses the key unencoded: "refused/wrong secret", with its
      // space, is found this way. Lines come back in log order, which lets callers match them to
      // their attempts by index.
      if (line["path"] == "/" + storage_->account().bucket + "/" + key) lines.push_back(line);
    }
    return lines;
  }

  // Static because the suite's setup and teardown are static; null outside the span between them.
  static LocalObjectStorage* storage_;
  static LocalObjectStorage* direct_;
};
LocalObjectStorage* StorageSessionTest::storage_ = nullptr;
LocalObjectStorage* StorageSessionTest::direct_ = nullptr;

// The HTTP status and body of a request made without the client. The status is a long because
// libcurl writes CURLINFO_RESPONSE_CODE through a long pointer; 0 means that no answer came.
struct RawAnswer {
  long status = 0;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl may deliver one body in several calls, so the data is appended. Returning anything but
  // the number of bytes handed over would make libcurl abort the transfer with a write error.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A PUT of "x" to `key` with the given headers and no signature of libcurl's.
RawAnswer raw_put(const LocalObjectStorage& storage, const std::string& key,
                  const std::vector<std::string>& header_lines) {
  using common::detail::set_curl_option;
  // libcurl's global state has to be set up before the first easy handle is made.
  common::detail::ensure_curl_global_init();
  common::detail::CurlEasy easy;
  // libcurl keeps only the pointer to a header list, so the list must live until the transfer has
  // ended.
  common::detail::CurlHeaderList headers;
  for (const auto& line : header_lines) headers.append(line);
  const std::string url = storage.endpoint() + "/" + storage.account().bucket + "/" + key;
  RawAnswer answer;
  set_curl_option(easy.get(), CURLOPT_URL, url.c_str());
  // The endpoint is checked against the storage's own CA file; the system's certificates are not
  // relied on here.
  set_curl_option(easy.get(), CURLOPT_CAINFO, storage.ca_file().c_str());
  // The "*" switches off any proxy named in the environment, so the request goes straight to the
  // endpoint.
  set_curl_option(easy.get(), CURLOPT_NOPROXY, "*");
  // CURLOPT_POSTFIELDS supplies the body but would make the request a POST; the custom request
  // replaces just the verb. libcurl does not copy the body, which is fine for a literal.
  set_curl_option(easy.get(), CURLOPT_CUSTOMREQUEST, "PUT");
  set_curl_option(easy.get(), CURLOPT_POSTFIELDS, "x");
  set_curl_option(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  set_curl_option(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  set_curl_option(easy.get(), CURLOPT_WRITEDATA, &answer.body);
  // EXPECT and not ASSERT: an ASSERT returns without a value, which does not compile in a function
  // that returns an answer.
  EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

TEST_F(StorageSessionTest, StoredObjectsAreWhatAnIndependentClientDownloads) {
  StorageSession session(storage_->location());
  struct Case {
    std::string key;
    std::string body;
  };
  // The second body holds a NUL byte, so its length is given: three escaped bytes, a space and the
  // six letters of "binary" make 10. Without it the string would end before its first byte.
  const Case cases[] = {
      {"plain.txt", "hello"},
      {"dir/sub dir/a+b&c=d.bin", std::string("\0\x01\xff binary", 10)},
      {"\xeb\xa0\x88\xeb\xb2\xa8/\xeb\xa7\xb5 01.pak", "unicode key"},
      {"empty.dat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // An object stored with one PUT has the MD5 of its bytes as its ETag, so the returned value
    // shows that the body arrived whole.
    EXPECT_EQ(session.put_object(c.key, c.body), md5_hex(c.body));
    const auto info = session.head_object(c.key);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, c.body.size());
    EXPECT_EQ(info->etag, md5_hex(c.body));
  }
  // Listed once, after the whole loop, so it also shows that no later put disturbed an earlier
  // object.
  const auto objects = storage_->objects_by_boto3();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(objects.contains(c.key));
    EXPECT_EQ(objects[c.key]["md5"], md5_hex(c.body));
    EXPECT_EQ(objects[c.key]["size"], c.body.size());
  }
  // A missing key is an empty optional and not an exception, which is what lets other tests assert
  // that nothing was stored.
  EXPECT_FALSE(session.head_object("no such key").has_value());
}

TEST_F(StorageSessionTest, MultipartObjectIsThePartsJoined) {
  StorageSession session(storage_->location());
  // 5 MiB is the least that S3 takes for a part that is not the last; the second part may be short
  // because it ends the object.
  const std::string part1(5 * 1024 * 1024, 'a');
  const std::string part2 = "the short last part";
  const std::string upload_id = session.create_multipart_upload("big/object.bin");
  ASSERT_FALSE(upload_id.empty());
  std::vector<StoragePart> parts;
  // Each entry keeps the number, the ETag that the storage answered and the size. The same list is
  // then compared with the listing and handed to the join.
  parts.push_back({1, session.upload_part("big/object.bin", upload_id, 1, part1), part1.size()});
  parts.push_back({2, session.upload_part("big/object.bin", upload_id, 2, part2), part2.size()});
  EXPECT_EQ(parts[0].etag, md5_hex(part1));
  EXPECT_EQ(parts[1].etag, md5_hex(part2));
  const auto listed = session.list_parts("big/object.bin", upload_id);
  ASSERT_TRUE(listed.has_value());
  // The loop below indexes both lists, so a wrong count must end the test here.
  ASSERT_EQ(listed->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*listed)[i].part_number, parts[i].part_number);
    EXPECT_EQ((*listed)[i].etag, parts[i].etag);
    EXPECT_EQ((*listed)[i].size, parts[i].size);
  }
  const std::string etag =
      session.complete_multipart_upload("big/object.bin", upload_id, parts).etag;
  // The joined object's ETag is the multipart form, not the MD5 of its bytes.
  const std::string joined = multipart_etag({md5_hex(part1), md5_hex(part2)});
  EXPECT_EQ(etag, joined);
  const auto info = session.head_object("big/object.bin");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->etag, joined);
  EXPECT_EQ(info->size, part1.size() + part2.size());
  // The ETag cannot show that the parts were joined in the right order as bytes; the MD5 of the
  // concatenation, reported through boto3, does.
  EXPECT_EQ(storage_->objects_by_boto3()["big/object.bin"]["md5"], md5_hex(part1 + part2));
}

// The MD5 that a caller computed while reading the bytes goes as
// Content-MD5: bytes that are not the ones hashed (a corruption between the
// read and the wire) are refused by the storage, which checks it, and
// nothing is stored.
TEST_F(StorageSessionTest, BytesThatAreNotTheOnesHashedAreRefusedAndStoreNothing) {
  StorageSession session(storage_->location());
  const std::string hashed(64 * 1024, 'h');
  // One byte of 65,536 differs and the length stays the same, so the digest is the only thing that
  // can give the change away.
  std::string sent = hashed;
  sent[1000] = 'X';
  const std::string upload_id = session.create_multipart_upload("corrupt/parts.bin");
  // The same mismatch goes through both ways of sending bytes: first as a whole object, then as
  // part 1 of the open upload.
  for (const bool part : {false, true}) {
    SCOPED_TRACE(part ? "a part" : "an object");
    try {
      if (part) {
        session.upload_part("corrupt/parts.bin", upload_id, 1, sent, md5_hex(hashed));
      } else {
        session.put_object("corrupt/object.bin", sent, md5_hex(hashed));
      }
      // ADD_FAILURE does not leave the test, so the part is still tried when the object was
      // wrongly stored.
      ADD_FAILURE() << "stored";
    } catch (const StorageRequestError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.code(), "BadDigest");
      // The same bytes with the same digest would be refused again, so a retry could not help.
      EXPECT_FALSE(error.retryable());
    }
  }
  EXPECT_FALSE(session.head_object("corrupt/object.bin").has_value());
  const auto listed = session.list_parts("corrupt/parts.bin", upload_id);
  // An upload without parts still exists: the listing is present but empty, unlike the missing
  // value of an upload that cannot be found.
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  // The MD5 that goes with the bytes is the one the answer must confirm.
  EXPECT_EQ(session.put_object("corrupt/object.bin", hashed, md5_hex(hashed)), md5_hex(hashed));
  // Ends the upload that was opened before the loop, so that it does not linger in the shared
  // bucket.
  session.abort_multipart_upload("corrupt/parts.bin", upload_id);
}

// Copies within the bucket with keys that must be percent-encoded in
// x-amz-copy-source. CopyObject takes any key: radosgw, which aborts on a "%"
// that is not followed by two hex digits, still answers every case. Its
// UploadPartCopy decodes the source twice, so a source key with "%" is
// refused before any request; every other key is copied. The copy answers'
// ETags come without quotes from radosgw.
TEST_F(StorageSessionTest, CopiesOfObjectsWithAnyKeyAreWhatWasStored) {
  StorageSession session(storage_->location());
  // The first four keys contain "%" and the last three do not. The second half of the test depends
  // on that split: those four are refused as part sources, the other three become parts.
  const std::string keys[] = {
      "copy/100%",      "copy/%zz/odd",           "copy/a%2",
      "copy/a%2541",    "copy/sp ace+plus&=?#;,", "copy/\xeb\xa0\x88\xeb\xb2\xa8.pak",
      "copy/~tilde-_.x"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const std::string& key = keys[i];
    SCOPED_TRACE(key);
    const std::string body = "bytes of " + key;
    session.put_object(key, body);
    // substr(5) drops "copy/", so the first key is copied to "copies/0/100%". The destination
    // keeps the awkward characters too, and the index keeps the names apart.
    const std::string copy = "copies/" + std::to_string(i) + "/" + key.substr(5);
    // Naming the source's ETag (x-amz-copy-source-if-match, signed with the
    // rest; radosgw 16.2 does not act on it, S3 does).
    EXPECT_EQ(session.copy_object(copy, key, md5_hex(body)), md5_hex(body));
    const auto info = session.head_object(copy);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->etag, md5_hex(body));
    EXPECT_EQ(info->size, body.size());
  }

  // Parts copied from ranges of a stored object (the range header signed
  // in its place among the others) and from whole ones.
  std::string big(6 * 1024 * 1024, 'q');
  // Marks every 4096th byte so that a wrong offset changes the MD5. 4096 % 23 is 2, so offset 0
  // holds 'a', offset 4096 holds 'c' and offset 8192 holds 'e': a range that started at 0 would
  // begin with the wrong letter.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 23);
  session.put_object("copy/big source", big);
  const std::string upload_id = session.create_multipart_upload("copies/joined");
  std::vector<StoragePart> parts;
  // Both ends are inclusive, hence the -1: bytes 4096 to 5,246,975 are exactly 5 MiB, well inside
  // the 6 MiB source.
  const std::pair<std::uint64_t, std::uint64_t> range{4096, 4096 + 5 * 1024 * 1024 - 1};
  // The copy returns just an ETag, so the size is left at 0; the join below works with entries
  // like this.
  parts.push_back(
      {1, session.upload_part_copy("copies/joined", upload_id, 1, "copy/big source", range), 0});
  std::string expected = big.substr(4096, 5 * 1024 * 1024);
  EXPECT_EQ(parts[0].etag, md5_hex(expected));
  // Goes through the keys again, now as sources of parts, and collects in `expected` the bytes
  // that the joined object must have.
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // Taken before the call: an unchanged log length is the proof that the refusal came from the
    // client and not from the gateway.
    const std::size_t before = storage_->requests().size();
    if (key.find('%') != std::string::npos) {
      // Refused before any request (the gateway would decode it twice).
      EXPECT_THROW(session.upload_part_copy("copies/joined", upload_id, 99, key), StorageError);
      EXPECT_EQ(storage_->requests().size(), before);
      continue;
    }
    // Parts but the last are at least the gateway's smallest part.
    const std::string body = std::string(64 * 1024, 'p') + key;
    // Overwrites the small object that the first loop stored under this key, because that one
    // would be too short for a part in the middle.
    session.put_object(key, body);
    // Counted from the parts made so far and not from the loop, so refused keys leave no gaps: the
    // range is part 1 and the three usable keys become parts 2, 3 and 4.
    const int number = static_cast<int>(parts.size()) + 1;
    parts.push_back({number, session.upload_part_copy("copies/joined", upload_id, number, key), 0});
    EXPECT_EQ(parts.back().etag, md5_hex(body));
    expected += body;
  }
  session.complete_multipart_upload("copies/joined", upload_id, parts);
  EXPECT_EQ(storage_->objects_by_boto3()["copies/joined"]["md5"], md5_hex(expected));
  // Creation, part copies, join and the HEADs of the copies go to paths with "/copies/"; a 200 for
  // each shows that none of them got through by way of a failed request.
  for (const auto& request : storage_->requests()) {
    if (request["path"].get<std::string>().find("/copies/") != std::string::npos) {
      EXPECT_EQ(request["status"], 200) << request.dump();
    }
  }
}

// The listings of a prefix against the gateway (the prefix and keys that need
// encoding), and the removal of what they list.
TEST_F(StorageSessionTest, ListingsOfAPrefixShowObjectsAndUnfinishedUploads) {
  StorageSession session(storage_->location());
  // The space and the "%" must be encoded in the query, and the trailing slash is part of the
  // prefix.
  const std::string prefix = "B77 %/";
  const std::vector<std::string> keys = {prefix + "a.txt", prefix + "dir/b&c.bin",
                                         prefix + "\xeb\xa0\x88.pak"};
  for (const auto& key : keys) session.put_object(key, key);
  // Agrees with the prefix up to the "%" but has "-" where the slash should be, so it must stay
  // out of the listing.
  session.put_object("B77 %-other/not listed", "x");
  const std::string upload_id = session.create_multipart_upload(prefix + "big.pak");

  // The second argument is the most entries that the caller accepts; 100 is far above the three
  // stored here.
  const auto objects = session.list_objects(prefix, 100);
  ASSERT_TRUE(objects.has_value());
  std::vector<std::string> listed;
  for (const auto& object : *objects) {
    listed.push_back(object.key);
    // Each object was stored with its own key as the body, so the expected ETag and size follow
    // from the listed key alone.
    EXPECT_EQ(object.etag, md5_hex(object.key));
    EXPECT_EQ(object.size, object.key.size());
  }
  std::vector<std::string> sorted = keys;
  // S3 lists keys in byte order, and std::string compares bytes as unsigned, so the key that
  // starts with \xeb comes last in both.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);
  const auto uploads = session.list_multipart_uploads(prefix, 100);
  ASSERT_TRUE(uploads.has_value());
  // The unfinished upload shows up here and not among the objects, which were exactly the three
  // stored keys.
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ((*uploads)[0].key, prefix + "big.pak");
  EXPECT_EQ((*uploads)[0].upload_id, upload_id);
  // Three objects with a limit of 2 raise an error. A shortened list would look complete to a
  // caller that goes on to delete or compare by it.
  EXPECT_THROW(session.list_objects(prefix, 2), StorageRequestError);

  for (const auto& key : keys) session.delete_object(key);
  // Deleting a key that does not exist is no error, so a removal can be repeated.
  session.delete_object(prefix + "never stored");
  session.abort_multipart_upload(prefix + "big.pak", upload_id);
  EXPECT_TRUE(session.list_objects(prefix, 100)->empty());
  EXPECT_TRUE(session.list_multipart_uploads(prefix, 100)->empty());
}

// The gateway itself checks every signature: directly and through the proxy,
// which forwards the request unchanged and logs the gateway's refusal.
TEST_F(StorageSessionTest, RefusedSignaturesAreNotRetryableAndStoreNothing) {
  struct Case {
    const char* name;
    std::string access_key;
    std::string secret_key;
    const char* code;
  };
  const Case cases[] = {
      {"wrong secret", "", "not-the-secret", "SignatureDoesNotMatch"},
      {"unknown key", "AKIDUNKNOWN", "", "InvalidAccessKeyId"},
  };
  // Both routes get the same cases: the direct one shows the gateway's own answer, the other that
  // the proxy passes it on unaltered.
  for (const LocalObjectStorage* storage : {direct_, storage_}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (storage == direct_ ? ", direct" : ", through the proxy"));
      StorageLocation location = storage->location(c.secret_key);
      // Only the case that names an access key replaces it; the other keeps the storage's real
      // key, so that just the secret is wrong.
      if (!c.access_key.empty()) location.access_key = common::MaskedStr(c.access_key);
      StorageSession session(location);
      const std::string key = std::string("refused/") + c.name;
      try {
        session.put_object(key, "x");
        FAIL() << "stored with bad credentials";
      } catch (const StorageRequestError& error) {
        EXPECT_EQ(error.code(), c.code);
        EXPECT_FALSE(error.retryable());
        EXPECT_EQ(error.status(), 403);
        // The secret never shows in a failure text.
        EXPECT_EQ(std::string(error.what()).find(location.secret_key.value()), std::string::npos);
      }
      // Looked up with a new session and the storage's proper credentials, since the refused ones
      // could not tell a missing object from a denied one.
      EXPECT_FALSE(StorageSession(storage->location()).head_object(key));
    }
  }
  // Only the proxied storage writes this log, so the direct attempt with the same key does not
  // appear in it.
  const auto logged = requests_for("refused/wrong secret");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0]["status"], 403);
  EXPECT_EQ(logged[0]["error"], "SignatureDoesNotMatch");
  // No scripted fault is recorded, so the 403 is the gateway's own answer.
  EXPECT_FALSE(logged[0].contains("fault"));
}

TEST_F(StorageSessionTest, UnsignedRequestsAreRefusedByTheGateway) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    const char* code;
  };
  // The gateway tells the two apart: no Authorization header is a denied anonymous request (403),
  // while a scheme it does not know is a malformed argument (400).
  const Case cases[] = {
      {"no authorization", {}, 403, "AccessDenied"},
      {"another scheme", {"Authorization: Bearer not-a-signature"}, 400, "InvalidArgument"},
  };
  for (const LocalObjectStorage* storage : {direct_, storage_}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + (storage == direct_ ? ", direct" : ", through the proxy"));
      const std::string key = "unsigned/" + std::to_string(i);
      // Sent by raw_put because a StorageSession signs what it sends and could not produce these
      // requests.
      const RawAnswer answer = raw_put(*storage, key, c.headers);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_EQ(xml_text(answer.body, "Code"), c.code) << answer.body;
      EXPECT_FALSE(StorageSession(storage->location()).head_object(key));
    }
  }
}

// Each fault of the proxy's script, as the client sees it and as the log
// counts it. Each attempt is one put of the case's body.
TEST_F(StorageSessionTest, ScriptedFaultsDoWhatTheySay) {
  // What one put must look like from both sides: status and code are compared with the client's
  // error and again with the proxy's log line.
  struct Attempt {
    int status;         // 200: stored; 0: no answer
    const char* code;   // the S3 code of an error answer
    const char* fault;  // as the log names it; nullptr: none
    // A part of the error's text; nullptr: not checked.
    const char* text = nullptr;
  };
  // The faults are consumed one per matching request, and requests after the last one pass. So
  // "500*2" needs three attempts: 500, 500, 200.
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::vector<Attempt> attempts;
    std::size_t body_size = 64 * 1024;
    long stall_timeout_seconds = 30;
    bool on_other_key = false;  // the rule names another key
  };
  // "pass" lets one request through and still uses up a step. The throttled body is 262,144 bytes
  // at 131,072 per second, about two seconds, far below the default stall time of 30.
  const Case cases[] = {
      {"500 burst",
       {"500*2"},
       {{500, "InternalError", "500"}, {500, "InternalError", "500"}, {200, "", nullptr}}},
      {"503", {"503"}, {{503, "ServiceUnavailable", "503"}, {200, "", nullptr}}},
      {"SlowDown", {"slowdown"}, {{503, "SlowDown", "slowdown"}, {200, "", nullptr}}},
      {"reset mid-body", {"reset"}, {{0, "", "reset"}, {200, "", nullptr}}},
      // A small body: libcurl measures the speed over its last few seconds.
      {"stall",
       {"stall:600"},
       {{0, "", "stall:600.0",
         "TimeoutError: the upload stalled: nothing acknowledged or received for 1 seconds after "
         "the whole request body (1 bytes) went out"},
        {200, "", nullptr}},
       1,
       1},
      {"throttle", {"throttle:131072"}, {{200, "", "throttle:131072"}}, 256 * 1024},
      {"gap in a sequence",
       {"pass", "503"},
       {{200, "", nullptr}, {503, "ServiceUnavailable", "503"}, {200, "", nullptr}}},
      {"another key's rule", {"503*5"}, {{200, "", nullptr}}, 64 * 1024, 30, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "faults/" + std::to_string(i);
    // The path is anchored at both ends and the method is fixed, so the HEAD at the end of a case
    // takes no step of the script. With "other" in the pattern the rule matches no request, and
    // the put must succeed.
    storage_->set_faults(
        nlohmann::json::array({{{"method", "PUT"},
                                {"path", "^/" + storage_->account().bucket + "/" +
                                             (c.on_other_key ? "other" : key) + "$"},
                                {"faults", c.faults}}}));
    StorageLocation location = storage_->location();
    location.stall_timeout_seconds = c.stall_timeout_seconds;
    StorageSession session(location);
    // Each case has its own letter ('a' for the first, 'b' for the second), so the body can be
    // told from those of the other cases.
    const std::string body(c.body_size, static_cast<char>('a' + i));
    // One put per expected attempt: the session does not retry by itself, and the log count below
    // would show it if it did.
    for (const auto& attempt : c.attempts) {
      SCOPED_TRACE(attempt.status);
      try {
        EXPECT_EQ(session.put_object(key, body), md5_hex(body));
        // Reached when the put succeeded, which is right only for an attempt expected to store. An
        // unexpected failure is caught by the status check in the handler.
        EXPECT_EQ(attempt.status, 200);
      } catch (const StorageRequestError& error) {
        EXPECT_EQ(error.status(), attempt.status) << error.what();
        EXPECT_EQ(error.code(), attempt.code);
        // The faults in the table are passing troubles (5xx answers, a reset, a stall), unlike the
        // refused signatures and digests of the other tests.
        EXPECT_TRUE(error.retryable());
        if (attempt.text) {
          EXPECT_NE(std::string(error.what()).find(attempt.text), std::string::npos)
              << error.what();
        }
      }
    }
    const auto logged = requests_for(key);
    // Must stop the test on a mismatch, because the loop indexes the attempts by log line.
    ASSERT_EQ(logged.size(), c.attempts.size());
    for (std::size_t a = 0; a < logged.size(); ++a) {
      SCOPED_TRACE(logged[a].dump());
      const Attempt& attempt = c.attempts[a];
      EXPECT_EQ(logged[a]["status"], attempt.status);
      // A line without a fault or error lacks the field, so value() supplies "". The null pointer
      // of an attempt is turned into the same "" before the comparison.
      EXPECT_EQ(logged[a].value("fault", ""), attempt.fault ? attempt.fault : "");
      EXPECT_EQ(logged[a].value("error", ""), attempt.code);
      // A reset comes halfway through the body; everything else reads it whole.
      EXPECT_EQ(logged[a]["received"], std::string(attempt.fault ? attempt.fault : "") == "reset"
                                           ? c.body_size / 2
                                           : c.body_size);
      // An error answer sends its XML, a stored object nothing, no answer nothing.
      EXPECT_EQ(logged[a]["sent"].get<int>() > 0, attempt.status != 200 && attempt.status != 0);
    }
    // Every case ends with an attempt that stores, so the object must exist, with the body intact
    // after the failures before it.
    const auto stored = session.head_object(key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->etag, md5_hex(body));
  }
  // The storage is shared, so a rule left in place would still be there for later tests.
  storage_->set_faults(nlohmann::json::array());
}

// The stall guard judges an upload by what the storage side takes in. A slow
// link that keeps draining the body (the proxy reads it at 128 KiB/s, while
// the system takes much of it into its buffers at once) is no stall however
// long the body takes; a peer that stops taking the body in is one, after
// the stall time.
TEST_F(StorageSessionTest, StallGuardJudgesAnUploadByWhatThePeerTakesIn) {
  struct Case {
    const char* name;
    const char* fault;
    bool stored;
    std::uint64_t received;
  };
  // At 131,072 bytes per second 1 MiB takes about 8 seconds, more than twice the 3 second stall
  // time, so a guard that measured total time would fail the slow case. The held case stops after
  // 262,144 bytes, a quarter of the body.
  constexpr std::uint64_t SIZE = 1024 * 1024;
  const Case cases[] = {
      {"slow link", "throttle:131072", true, SIZE},
      {"peer stops reading", "hold:262144", false, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("paced/") + c.fault;
    storage_->set_faults(
        nlohmann::json::array({{{"method", "PUT"},
                                {"path", "^/" + storage_->account().bucket + "/" + key + "$"},
                                {"faults", {c.fault}}}}));
    StorageLocation location = storage_->location();
    location.stall_timeout_seconds = 3;
    StorageSession session(location);
    const std::string body(SIZE, 'p');
    try {
      EXPECT_EQ(session.put_object(key, body), md5_hex(body));
      // Catches a put that succeeded although the peer had stopped reading; the handler has the
      // opposite check.
      EXPECT_TRUE(c.stored);
    } catch (const StorageRequestError& error) {
      EXPECT_FALSE(c.stored) << error.what();
      EXPECT_EQ(error.failure(), StorageFailure::STALL) << error.what();
      EXPECT_TRUE(error.retryable());
      // Said as what it is: an upload that stalled.
      EXPECT_NE(std::string(error.what())
                    .find(": TimeoutError: the upload stalled: nothing acknowledged or received "
                          "for 3 seconds after "),
                std::string::npos)
          << error.what();
    }
    const auto logged = requests_for(key);
    // Exactly one line: the stalled put was not silently sent again within the session.
    ASSERT_EQ(logged.size(), 1u);
    // Status 0 in the log means that the proxy gave no answer; the client gave up first.
    EXPECT_EQ(logged[0]["status"], c.stored ? 200 : 0);
    EXPECT_EQ(logged[0]["fault"], c.fault);
    EXPECT_EQ(logged[0]["received"], c.received);
  }
  storage_->set_faults(nlohmann::json::array());
}

TEST_F(StorageSessionTest, StopFlagEndsATransfer) {
  std::stop_source stop;
  // Requested before the session exists, so the result does not depend on how fast the transfer
  // runs.
  stop.request_stop();
  // The hooks are the stop token and the progress callback; nullptr leaves the callback empty.
  StorageSession session(storage_->location(), TransferHooks{stop.get_token(), nullptr});
  EXPECT_THROW(session.put_object("stopped.bin", std::string(1024 * 1024, 'z')), StorageStopped);
}

TEST_F(StorageSessionTest, ProgressCountsTheBytesSent) {
  std::uint64_t sent = 0;
  StorageSession session(storage_->location(),
                         TransferHooks{{}, [&](std::uint64_t n) { sent += n; }});
  session.put_object("progress.bin", std::string(300000, 'p'));
  // Equal to the body's length, so headers are not counted and no byte is reported twice.
  EXPECT_EQ(sent, 300000u);
}

TEST(StorageSession, RefusesAnEndpointThatIsNotHttps) {
  StorageLocation location;
  location.endpoint = "http://127.0.0.1:9";
  // The constructor itself throws, so no request can be made to a plain HTTP address.
  EXPECT_THROW(StorageSession{location}, StorageError);
}

TEST(StorageSession, NoAnswerIsRetryable) {
  StorageLocation location;
  location.endpoint = "https://127.0.0.1:9";  // nothing listens on the discard port
  location.bucket_name = common::MaskedStr("b");
  // The region has to be a plain name, or the constructor would refuse the location before a
  // connection is tried.
  location.region_name = common::MaskedStr("r");
  StorageSession session(location);
  try {
    session.put_object("k", "v");
    FAIL();
  } catch (const StorageRequestError& error) {
    // Without an HTTP answer there is no status to judge by: 0 stands for that, and the failure
    // counts as retryable.
    EXPECT_EQ(error.status(), 0);
    EXPECT_TRUE(error.retryable());
  }
}

TEST(StorageNames, KeysAndCopySourcesAreEncodedAsInTheSignature) {
  // The slash and ~ - _ . stay as they are, other special bytes become "%" and two uppercase hex
  // digits, and a space is %20, not "+". A "%" in a key is encoded whatever follows it: "%zz"
  // becomes "%25zz".
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "a/b.txt"}, {"sp ace+plus", "sp%20ace%2Bplus"},
      {"~-_.", "~-_."},       {"%?#&=", "%25%3F%23%26%3D"},
      {"\xc3\xa9", "%C3%A9"}, {"100%/%zz", "100%25/%25zz"},
  };
  for (const auto& [key, encoded] : cases) {
    EXPECT_EQ(uri_encode_key(key), encoded) << key;
    // The copy source is the bucket and the encoded key with a leading slash; the two functions
    // must agree, since the signature covers the header.
    EXPECT_EQ(copy_source("bucket", key), std::string("/bucket/") + encoded) << key;
  }
}

// The region of the platform's answer names the host of the regional
// endpoint and the signature's scope: only a plain region name is taken.
TEST(StorageNames, OnlyPlainRegionNamesMakeAnEndpointOrASession) {
  EXPECT_EQ(regional_endpoint("eu-west-1"), "https://s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(regional_endpoint("ap-northeast-2"), "https://s3.ap-northeast-2.amazonaws.com");
  // 32 characters is the longest name accepted; the list below has the same name with 33.
  EXPECT_TRUE(is_valid_region(std::string(32, 'a')));
  // Each entry would change the meaning of the host name built from it. In the first, "@" turns
  // the text before it into user info and "#" cuts off the rest, so the host would be localhost.
  const std::string refused[] = {"evil@localhost:25012/#",
                                 "",
                                 std::string(33, 'a'),
                                 "US-EAST-1",
                                 "eu-west-1.evil.example",
                                 "a/b",
                                 "a:b",
                                 "a b",
                                 "a\nb",
                                 "region?x=1"};
  for (const auto& region : refused) {
    SCOPED_TRACE(region);
    EXPECT_FALSE(is_valid_region(region));
    try {
      regional_endpoint(region);
      FAIL() << "an endpoint was made";
    } catch (const StorageError& error) {
      // Shown escaped: a region cannot forge a console line.
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    }
    StorageLocation location;
    // An HTTPS endpoint, so the scheme check cannot be the cause of the exception: the session
    // checks the region even when it does not build the host from it.
    location.endpoint = "https://127.0.0.1:9";
    location.region_name = common::MaskedStr(region);
    EXPECT_THROW(StorageSession{location}, StorageError);
  }
}

// Keys that some reader would take for another path are refused before any
// request is made.
TEST(StorageNames, KeysWithDotPartsAreRefusedBeforeAnyRequest) {
  StorageLocation location;
  location.endpoint = "https://127.0.0.1:9";  // nothing listens: a request would fail otherwise
  location.bucket_name = common::MaskedStr("b");
  location.region_name = common::MaskedStr("r");
  StorageSession session(location);
  // Covers a dot part in the middle, at the start, at the end and alone, then an empty key and one
  // of 1025 bytes, one more than S3 allows.
  const std::string keys[] = {"B1/../../etc/passwd", "../x", "B1/./x", "B1/..", ".", "",
                              std::string(1025, 'k')};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.substr(0, 40));
    try {
      // The two handlers tell the outcomes apart: a StorageRequestError means that a request was
      // tried, any other StorageError that the key was turned down first.
      session.put_object(key, "x");
      FAIL() << "sent";
    } catch (const StorageRequestError& error) {
      FAIL() << "a request was made: " << error.what();
    } catch (const StorageError& error) {
      EXPECT_NE(std::string(error.what()).find("refusing the object key"), std::string::npos);
    }
  }
  // The destination is acceptable here, so the exception can only come from the check of the
  // source key.
  EXPECT_THROW(session.copy_object("fine", "a/../b"), StorageError);
}

// The readers of the storage's answers: the forms real gateways answer, and
// what an answer must not be able to make the client do.
TEST(StorageAnswers, EtagFormsAreReadAlike) {
  // Quotes and the weak prefix W/ are removed and letters are lowered, so ETags compare as plain
  // strings. The "-2" of a multipart ETag stays, as it is part of the value.
  const std::pair<const char*, const char*> cases[] = {
      {"\"0cc175b9c0f1b6a831c399e269772661\"", "0cc175b9c0f1b6a831c399e269772661"},
      {"0CC175B9C0F1B6A831C399E269772661", "0cc175b9c0f1b6a831c399e269772661"},
      {"\"9b2cf535f27731c974343645a3985328-2\"", "9b2cf535f27731c974343645a3985328-2"},
      {"W/\"abc\"", "abc"},
      {"\"\"", ""},
      {"", ""},
  };
  for (const auto& [answered, plain] : cases) EXPECT_EQ(plain_etag(answered), plain) << answered;
  // One object reads the headers of a whole exchange, interim answers included. The status line of
  // the 200 discards the "old" ETag read after the 100, and the final one is found despite the
  // lowercase name, the tab and the trailing space.
  AnswerHeaders headers;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "ETag: \"old\"\r\n", "HTTP/1.1 200 OK\r\n",
                           "etag:\t\"AB12\" \r\n", "Content-Length: 42\r\n", "X-Other: 1\r\n"}) {
    headers.read_line(line);
  }
  EXPECT_EQ(headers.etag, "ab12");
  EXPECT_EQ(headers.content_length, 42u);
  // A length that is negative, has trailing text or overflows 64 bits clears the 42 read before;
  // keeping the old number would pass off a stale value as this answer's.
  for (const char* length : {"Content-Length: -1\r\n", "Content-Length: 12x\r\n",
                             "Content-Length: 99999999999999999999999\r\n"}) {
    headers.read_line(length);
    EXPECT_FALSE(headers.content_length) << length;
  }
  // A new status line starts a new answer, so nothing of the previous one remains.
  headers.read_line("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(headers.etag, "");
}

TEST(StorageAnswers, JoinAndCopyAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> etag;
    std::optional<std::string> error;
  };
  // The last case arises because S3 can answer a join with status 200 and report a failure in the
  // body, so the body has to be read for an error as well. An empty ETag is reported as absent, so
  // callers need not test for "".
  const Case cases[] = {
      {"S3",
       "<CompleteMultipartUploadResult><ETag>&quot;ab-2&quot;</ETag></"
       "CompleteMultipartUploadResult>",
       "ab-2", std::nullopt},
      {"radosgw 16.2: empty",
       "<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>", std::nullopt,
       std::nullopt},
      {"quotes only",
       "<CompleteMultipartUploadResult><ETag>\"\"</ETag></CompleteMultipartUploadResult>",
       std::nullopt, std::nullopt},
      {"no ETag", "<CompleteMultipartUploadResult/>", std::nullopt, std::nullopt},
      {"error after 200", "<Error><Code>InternalError</Code><Message>later</Message></Error>",
       std::nullopt, "InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompleteAnswer answer = read_complete_answer(c.body);
    EXPECT_EQ(answer.etag, c.etag);
    // Only the error's code is compared; the conditional turns a missing error into nullopt so
    // that both sides have the same type.
    EXPECT_EQ(answer.error ? std::optional<std::string>(answer.error->code) : std::nullopt,
              c.error);
  }
  // Copy answers: quoted (S3) or not (radosgw), never empty, never an error.
  EXPECT_EQ(read_copy_etag("<CopyObjectResult><ETag>&quot;AbC&quot;</ETag></CopyObjectResult>"),
            "abc");
  EXPECT_EQ(read_copy_etag("<CopyPartResult><LastModified>x</LastModified><ETag>abc</ETag>"
                           "</CopyPartResult>"),
            "abc");
  // A copy that yields no ETag cannot be confirmed, so an empty one, a missing one and an error
  // body all throw.
  for (const char* refused : {"<CopyObjectResult><ETag></ETag></CopyObjectResult>", "<x/>",
                              "<Error><Code>SlowDown</Code><Message>m</Message></Error>"}) {
    EXPECT_THROW(read_copy_etag(refused), common::ValueError) << refused;
  }
  EXPECT_EQ(read_upload_id("<InitiateMultipartUploadResult><UploadId>2~x_y</UploadId>"
                           "</InitiateMultipartUploadResult>"),
            "2~x_y");
  // An upload id goes back into later requests, so an empty, missing or overlong one (1025
  // characters) and one with a line break are refused.
  for (const std::string& refused : {std::string("<UploadId></UploadId>"), std::string("<x/>"),
                                     "<UploadId>" + std::string(1025, 'u') + "</UploadId>",
                                     std::string("<UploadId>a\nb</UploadId>")}) {
    EXPECT_THROW(read_upload_id(refused), common::ValueError) << refused;
  }
}

TEST(StorageAnswers, ListingsAreReadAndTheirMarkersChecked) {
  const std::string parts =
      "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>2"
      "</NextPartNumberMarker><Part><PartNumber>1</PartNumber><ETag>&quot;aa&quot;</ETag>"
      "<Size>5</Size></Part><Part><PartNumber>2</PartNumber><ETag>bb</ETag><Size>7</Size>"
      "</Part></ListPartsResult>";
  // The second argument is the marker that the page was asked for; 0 means from the start, so the
  // next marker of 2 advances.
  const PartListingPage page = read_part_listing(parts, 0);
  ASSERT_EQ(page.parts.size(), 2u);
  EXPECT_EQ(page.parts[1].etag, "bb");
  EXPECT_EQ(page.parts[1].size, 7u);
  EXPECT_EQ(page.next_marker, 2);
  // The first body is the one just accepted. Asked for from marker 2 it answers 2 again, and a
  // client that followed it would fetch the same page forever.
  const std::pair<const char*, std::string> refused[] = {
      {"a marker that does not advance", parts},  // read from marker 2
      {"a marker that is no number",
       "<IsTruncated>true</IsTruncated><NextPartNumberMarker>../x</NextPartNumberMarker>"},
      {"a marker past the last part",
       "<IsTruncated>true</IsTruncated><NextPartNumberMarker>10001</NextPartNumberMarker>"},
      {"a truncated listing without a marker", "<IsTruncated>true</IsTruncated>"},
      {"an unreadable truncation", "<IsTruncated>yes</IsTruncated>"},
      {"a part number out of range",
       "<Part><PartNumber>0</PartNumber><ETag>a</ETag><Size>1</Size></Part>"},
      {"a size that is no number",
       "<Part><PartNumber>1</PartNumber><ETag>a</ETag><Size>-1</Size></Part>"},
  };
  for (const auto& [name, body] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(read_part_listing(body, 2), common::ValueError);
  }

  // The key's entity is decoded, "&amp;" to "&", while the continuation token is kept exactly as
  // answered.
  const ObjectListingPage objects = read_object_listing(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t/+=</"
      "NextContinuationToken><Contents><Key>B1/a &amp; b.txt</Key><Size>3</Size><ETag>"
      "&quot;cc&quot;</ETag></Contents></ListBucketResult>");
  ASSERT_EQ(objects.objects.size(), 1u);
  EXPECT_EQ(objects.objects[0].key, "B1/a & b.txt");
  EXPECT_EQ(objects.next_token, "t/+=");
  // A listing that says it goes on but gives no token could not be continued, and treating it as
  // complete would lose entries.
  EXPECT_THROW(read_object_listing("<IsTruncated>true</IsTruncated>"), common::ValueError);

  // The Initiator's ID sits beside the UploadId and must not be taken for it.
  const UploadListingPage uploads = read_upload_listing(
      "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>B1/big.pak</Key>"
      "<UploadId>2~id</UploadId><Initiator><ID>x</ID></Initiator></Upload>"
      "</ListMultipartUploadsResult>");
  ASSERT_EQ(uploads.uploads.size(), 1u);
  EXPECT_EQ(uploads.uploads[0].key, "B1/big.pak");
  EXPECT_EQ(uploads.uploads[0].upload_id, "2~id");
  EXPECT_FALSE(uploads.next_key_marker);
  // An upload without its id could be neither continued nor aborted, so the listing is refused.
  EXPECT_THROW(read_upload_listing("<Upload><Key>k</Key></Upload>"), common::ValueError);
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
  // The document has look-alike names on purpose: "Part" must not match PartNumber or
  // ListPartsResult, so xml_blocks has to find exactly two.
  EXPECT_EQ(xml_text(xml, "IsTruncated"), "false");
  // Known entities are decoded once; an unknown one and a lone "&" are left as they stand.
  EXPECT_EQ(xml_text(xml, "Message"), "a & b <c> &bogus; &");
  // An empty element gives "" and an absent one nullopt, so callers can tell the two apart.
  EXPECT_EQ(xml_text(xml, "Empty"), "");
  EXPECT_EQ(xml_text(xml, "Missing"), std::nullopt);
  const auto parts = xml_blocks(xml, "Part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(xml_text(parts[0], "ETag"), "\"ab\"");
  // Decimal &#34; and hexadecimal &#x22; are both the double quote. The quotes stay here; removing
  // them is left to plain_etag.
  EXPECT_EQ(xml_text(parts[1], "ETag"), "\"cd\"");
  EXPECT_EQ(xml_text(parts[1], "Size"), "7");
  // An element without its end tag counts as absent, so an answer that was cut off yields no
  // partial value.
  EXPECT_EQ(xml_text("<Code>unterminated", "Code"), std::nullopt);
}

}  // namespace
}  // namespace zepra::uploader::storage
