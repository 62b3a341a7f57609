#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "testing/fake_platform/fake_platform.hpp"

namespace zepra::test {

// A small S3-like storage on a `FakePlatform`, for tests that script storage
// faults: it answers the requests the engine makes, path-style under one
// bucket ("/<bucket>/<key>"), with objects kept in memory: PUT of an object,
// the multipart calls (create, part, complete, list, abort), HEAD, DELETE of
// an object, and the bucket's listings of objects and multipart uploads
// (one page, keys not escaped). ETags
// are the MD5 of the bytes (of the part MD5s with "-<count>" for a joined
// object). It checks no signature (the storage tests' real storage does).
//
// Faults go in front of its routes with `FakePlatform::script` on the object's
// path (`from_handler` marks its own answer), e.g. {error_answer(503,
// "SlowDown"), {.from_handler = true}}. Thread-safe.
class ScriptedStorage {
 public:
  ScriptedStorage(FakePlatform& platform, std::string bucket);

  // "/<bucket>/<key>": the path that scripts name.
  std::string path_of(const std::string& key) const;
  // The stored objects by key.
  std::map<std::string, std::string> objects() const;
  // Called with the method and key of every request before it is answered,
  // on the server's thread (empty: none).
  void set_request_hook(std::function<void(const std::string& method, const std::string& key)>);

  // An S3 error answer: `status` with <Error><Code>`code`</Code>...</Error>.
  static ScriptedResponse error_answer(int status, const std::string& code);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string bucket_;
};

}  // namespace zepra::test
