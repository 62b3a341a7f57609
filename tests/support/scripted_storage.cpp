/*
 * Answers S3-style requests on a fake platform from maps in memory, so that a client's uploads,
 * multipart joins, listings and deletes can run without a storage server. The constructor
 * registers handlers that send paths with a key to one function and the bare bucket path to
 * another. Both work on one state object, which the handlers own together with the
 * ScriptedStorage. A single mutex guards that state, but a test's hook runs before a keyed request
 * is handled and outside the lock.
 */
#include "support/scripted_storage.hpp"

#include <mutex>
#include <regex>
#include <utility>
#include <vector>

#include <openssl/evp.h>

namespace zepra::test {
namespace {

// Gives the raw digest bytes, not hex, because the ETag of a joined object is a hash over the raw
// digests of its parts.
std::string md5(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The loop variable is unsigned so that bytes from 0x80 up still give an index of 0 to 15 after
// the shift: 0xAF becomes "af".
std::string hex(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 0xF]);
  }
  return out;
}

ScriptedResponse xml(const std::string& body, int status = 200) {
  return {.status = status, .body = body, .content_type = "application/xml"};
}

ScriptedResponse with_etag(const std::string& etag, std::string body = {}) {
  return {.body = std::move(body),
          .content_type = "application/octet-stream",
          .headers = {{"ETag", "\"" + etag + "\""}}};
}

// An absent parameter reads as an empty string; where the difference matters, the callers test
// params.count instead.
std::string param(const RecordedRequest& request, const std::string& name) {
  const auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

}  // namespace

struct ScriptedStorage::State {
  struct Upload {
    std::string key;
    // Keyed by part number, so sending a part again replaces it and listings come out in ascending
    // order.
    std::map<int, std::string> parts;
  };

  mutable std::mutex mutex;
  std::map<std::string, std::string> objects;
  // ETags of the objects that were joined from parts (the multipart form).
  std::map<std::string, std::string> joined_etags;
  std::map<std::string, Upload> uploads;
  // Only ever counts up, so the id of a finished or aborted upload is not given out again.
  int next_upload = 1;
  std::function<void(const std::string&, const std::string&)> hook;

  ScriptedResponse answer(const RecordedRequest& request, const std::string& key) {
    std::function<void(const std::string&, const std::string&)> run_hook;
    {
      // The hook is copied under the lock and called after its release. The mutex is not
      // recursive, so a hook that calls objects() or set_request_hook() would otherwise deadlock.
      // The hook sees the state from before its request takes effect.
      std::lock_guard lock(mutex);
      run_hook = hook;
    }
    if (run_hook) run_hook(request.method, key);
    std::lock_guard lock(mutex);
    const bool multipart = request.params.count("uploadId") > 0;
    const std::string upload_id = param(request, "uploadId");
    // Must come before the branches below: they use uploads[upload_id], which would silently
    // create an entry for an unknown id.
    if (multipart && uploads.count(upload_id) == 0) {
      return error_answer(404, "NoSuchUpload");
    }
    if (request.method == "PUT" && multipart) {
      uploads[upload_id].parts[std::stoi(param(request, "partNumber"))] = request.body;
      return with_etag(hex(md5(request.body)));
    }
    if (request.method == "PUT") {
      objects[key] = request.body;
      // A plain PUT over a joined object must drop the multipart ETag, or HEAD would go on
      // reporting it for the new bytes.
      joined_etags.erase(key);
      return with_etag(hex(md5(request.body)));
    }
    if (request.method == "POST" && request.params.count("uploads") > 0) {
      const std::string id = "upload-" + std::to_string(next_upload++);
      uploads[id].key = key;
      return xml("<InitiateMultipartUploadResult><UploadId>" + id +
                 "</UploadId></InitiateMultipartUploadResult>");
    }
    if (request.method == "POST" && multipart) {
      const Upload& upload = uploads[upload_id];
      std::string joined;
      std::string digests;
      int count = 0;
      static const std::regex number("<PartNumber>([0-9]+)</PartNumber>");
      // The order of the part numbers in the request body decides how the bytes are joined; stored
      // parts that the body doesn't name are left out.
      for (std::sregex_iterator it(request.body.begin(), request.body.end(), number), end;
           it != end; ++it) {
        const auto part = upload.parts.find(std::stoi((*it)[1].str()));
        // Returns before anything is changed, so the upload and its parts remain and the client
        // can complete it again.
        if (part == upload.parts.end()) return error_answer(400, "InvalidPart");
        joined += part->second;
        digests += md5(part->second);
        ++count;
      }
      objects[key] = std::move(joined);
      // Ends the life of what `upload` refers to, so nothing after this line may use that
      // reference.
      uploads.erase(upload_id);
      // For two parts, `digests` holds 2 × 16 = 32 raw bytes; the ETag is the hex MD5 of those,
      // followed by "-2".
      const std::string etag = hex(md5(digests)) + "-" + std::to_string(count);
      joined_etags[key] = etag;
      return xml("<CompleteMultipartUploadResult><ETag>\"" + etag +
                 "\"</ETag></CompleteMultipartUploadResult>");
    }
    if (request.method == "GET" && multipart) {
      std::string body = "<ListPartsResult><IsTruncated>false</IsTruncated>";
      for (const auto& [part_number, bytes] : uploads[upload_id].parts) {
        body += "<Part><PartNumber>" + std::to_string(part_number) + "</PartNumber><ETag>\"" +
                hex(md5(bytes)) + "\"</ETag><Size>" + std::to_string(bytes.size()) +
                "</Size></Part>";
      }
      return xml(body + "</ListPartsResult>");
    }
    // Aborting discards the parts only; an object already stored under the same key stays.
    if (request.method == "DELETE" && multipart) {
      uploads.erase(upload_id);
      return {.status = 204};
    }
    if (request.method == "DELETE") {
      // Erasing an absent key does nothing, so deleting a missing object also answers 204.
      objects.erase(key);
      joined_etags.erase(key);
      return {.status = 204};
    }
    if (request.method == "HEAD") {
      const auto it = objects.find(key);
      if (it == objects.end()) return {.status = 404};
      // The body gives the answer its Content-Length; a HEAD answer sends none.
      const auto joined = joined_etags.find(key);
      return with_etag(joined != joined_etags.end() ? joined->second : hex(md5(it->second)),
                       it->second);
    }
    return error_answer(501, "NotImplemented");
  }

  // The bucket's listings: objects (ListObjectsV2) and unfinished multipart
  // uploads, under a prefix, in one page.
  ScriptedResponse list(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    const std::string prefix = param(request, "prefix");
    if (request.params.count("uploads") > 0) {
      std::string body = "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>";
      for (const auto& [id, upload] : uploads) {
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test: "a/" keeps "a/b" but skips "b/a/c". An empty prefix keeps everything.
        if (upload.key.rfind(prefix, 0) != 0) continue;
        body += "<Upload><Key>" + upload.key + "</Key><UploadId>" + id + "</UploadId></Upload>";
      }
      return xml(body + "</ListMultipartUploadsResult>");
    }
    if (param(request, "list-type") == "2") {
      std::string body = "<ListBucketResult><IsTruncated>false</IsTruncated>";
      for (const auto& [key, bytes] : objects) {
        if (key.rfind(prefix, 0) != 0) continue;
        body += "<Contents><Key>" + key + "</Key><Size>" + std::to_string(bytes.size()) +
                "</Size><ETag>\"" + hex(md5(bytes)) + "\"</ETag></Contents>";
      }
      return xml(body + "</ListBucketResult>");
    }
    return error_answer(501, "NotImplemented");
  }
};

ScriptedStorage::ScriptedStorage(FakePlatform& platform, std::string bucket)
    : state_(std::make_shared<State>()), bucket_(std::move(bucket)) {
  // The group needs at least one character and takes in slashes, so "/b/x/y" gives the key "x/y"
  // for bucket "b".
  const std::string pattern = "/" + bucket_ + "/(.+)";
  for (const char* method : {"PUT", "POST", "GET", "HEAD", "DELETE"}) {
    platform.handle(method, pattern,
                    [state = state_](const RecordedRequest& request, const PathCaptures& captures) {
                      return state->answer(request, captures.at(0));
                    });
  }
  platform.handle("GET", "/" + bucket_,
                  [state = state_](const RecordedRequest& request, const PathCaptures&) {
                    return state->list(request);
                  });
}

std::string ScriptedStorage::path_of(const std::string& key) const {
  return "/" + bucket_ + "/" + key;
}

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// state.
std::map<std::string, std::string> ScriptedStorage::objects() const {
  std::lock_guard lock(state_->mutex);
  return state_->objects;
}

// Applies to requests that copy the hook from now on; one already past that step still runs the
// earlier hook. An empty function turns the hook off.
void ScriptedStorage::set_request_hook(
    std::function<void(const std::string& method, const std::string& key)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

ScriptedResponse ScriptedStorage::error_answer(int status, const std::string& code) {
  return xml("<Error><Code>" + code + "</Code><Message>scripted " + code + "</Message></Error>",
             status);
}

}  // namespace zepra::test
