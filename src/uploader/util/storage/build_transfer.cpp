#include "uploader/util/storage/build_transfer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/log/logger.hpp"
#include "common/util/crypto/encoding.hpp"
#include "common/util/crypto/openssl_support.hpp"
#include "common/util/error.hpp"
#include "common/util/pause_point.hpp"
#include "common/util/utf8_path.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/util/storage/content_digest.hpp"

namespace zepra::uploader::storage {

namespace {

using R = UploaderResult;

common::log::Logger& logger() { return common::log::get_logger(UPLOADER_LOGGER_NAME); }

// The results of one step: unexpected failure, every attempt retryable,
// refused, records not written.
struct StepResults {
  // All four fields have the same type and the tables below fill them by position, so a swapped
  // pair would compile and report the wrong result.
  R failed;
  R exceeded;
  R refused;
  R records_failed;
};

constexpr StepResults LIST_PARTS{R::LIST_PARTS_FAILED, R::LIST_PARTS_RETRY_COUNT_EXCEEDED,
                                 R::LIST_PARTS_CANNOT_RETRY_REQUEST,
                                 R::CHECK_PREVIOUS_UPLOAD_GET_PREV_RECORDS_FAILED};
constexpr StepResults CHECK_OBJECTS{
    R::CHECK_SINGLE_OBJECTS_FAILED, R::CHECK_SINGLE_OBJECTS_RETRY_COUNT_EXCEEDED,
    R::CHECK_SINGLE_OBJECTS_CANNOT_RETRY_REQUEST, R::CHECK_PREVIOUS_UPLOAD_GET_PREV_RECORDS_FAILED};
constexpr StepResults CREATE{R::CREATE_MULTIPART_FAILED, R::CREATE_MULTIPART_RETRY_COUNT_EXCEEDED,
                             R::CREATE_MULTIPART_CANNOT_RETRY_REQUEST,
                             R::CREATE_MULTIPART_FAILED_TO_STORE_RECORD};
constexpr StepResults TRANSFER{R::UPLOAD_FILES_AND_PARTS_FAILED,
                               R::UPLOAD_FILES_AND_PARTS_RETRY_COUNT_EXCEEDED,
                               R::UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST,
                               R::UPLOAD_FILES_AND_PARTS_FAILED_TO_STORE_RECORD};
constexpr StepResults CLEAN_UP{
    R::ABORT_INVALID_UPLOAD_FAILED, R::ABORT_INVALID_UPLOAD_RETRY_COUNT_EXCEEDED,
    R::ABORT_INVALID_UPLOAD_CANNOT_RETRY_REQUEST, R::ABORT_INVALID_UPLOAD_FAILED_TO_DELETE_RECORD};
constexpr StepResults COMPLETE{
    R::COMPLETE_MULTIPART_FAILED, R::COMPLETE_MULTIPART_RETRY_COUNT_EXCEEDED,
    R::COMPLETE_MULTIPART_CANNOT_RETRY_REQUEST, R::COMPLETE_MULTIPART_FAILED_TO_UPDATE_RECORD};

// A stored state that differs from the records.
ZEPRA_DEFINE_ERROR_KIND(StoredStateMismatch, StorageError);

R result_of(const StepResults& step, const std::exception_ptr& error, bool stopped) {
  try {
    std::rethrow_exception(error);
  } catch (const StorageStopped&) {
    return stopped ? R::STOPPED : step.failed;
  } catch (const StoredStateMismatch&) {
    return R::UPLOAD_FILES_AND_PARTS_FAILED_PARTS_MISMATCH;
  } catch (const SourceFileReplaced&) {
    return R::UPLOAD_SETUP_INVALID_SRC_PATH;
  } catch (const StorageRequestError& request) {
    return request.retryable() ? step.exceeded : step.refused;
  } catch (const UploadRecordsError&) {
    return step.records_failed;
  } catch (...) {
    return step.failed;
  }
}

template <typename Request>
auto tried(const BuildTransfer& transfer, Request&& request) {
  return with_attempts(transfer.settings.retry, transfer.stop, std::forward<Request>(request));
}

// Reads `length` bytes at `offset` of the opened `file` into `buffer`.
void read_range(const SourceFile& file, const platform::ReadOnlyFile& opened, std::uint64_t offset,
                std::uint64_t length, std::string& buffer) {
  buffer.resize(length);
  std::size_t got = 0;
  try {
    got = opened.read_at(offset, buffer.data(), buffer.size());
  } catch (const std::system_error& error) {
    throw common::OSError("cannot read " + common::path_to_utf8(file.path) + ": " + error.what());
  }
  if (got != length) {
    throw common::OSError("cannot read " + common::path_to_utf8(file.path) +
                          " (it became shorter while it was uploaded)");
  }
}

// session. The first failure halts the others (their requests under way are
// aborted) and gives the step's result; so does a stop of the transfer.
class WorkerPool {
 public:
  explicit WorkerPool(const BuildTransfer& transfer) : transfer_(transfer) {}

  template <typename Task>
  R run(const StepResults& step, std::size_t count, Task&& task, std::string& failure) {
    count_ = count;
    const std::stop_callback forward(transfer_.stop, [this] { halt_.request_stop(); });
    const std::size_t workers = std::min<std::size_t>(
        count, static_cast<std::size_t>(std::max(1, transfer_.settings.concurrency)));
    {
      std::vector<std::jthread> threads;
      threads.reserve(workers);
      try {
        for (std::size_t w = 0; w < workers; ++w) threads.emplace_back([&] { work(task); });
      } catch (...) {
        // The workers already started end; their threads are joined as the
        // vector goes.
        halt_.request_stop();
        throw;
      }
    }
    if (!error_) return R::OK;
    failure = common::describe_error(error_);
    return result_of(step, error_, transfer_.stop.stop_requested());
  }

 private:
  template <typename Task>
  void work(Task& task) {
    try {
      StorageSession session(transfer_.location, {halt_.get_token(), transfer_.observer.on_bytes});
      std::string buffer;
      while (!halt_.stop_requested()) {
        const std::size_t index = next_.fetch_add(1);
        if (index >= count_) break;
        task(session, index, buffer);
      }
      if (transfer_.stop.stop_requested()) throw StorageStopped("stopped");
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
      halt_.request_stop();
    }
  }

  const BuildTransfer& transfer_;
  std::size_t count_ = 0;
  std::stop_source halt_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::exception_ptr error_;
};

template <typename Task>
R run_step(const BuildTransfer& transfer, const StepResults& step, std::size_t count, Task&& task,
           std::string& failure) {
  if (count == 0) return R::OK;
  WorkerPool pool(transfer);
  return pool.run(step, count, std::forward<Task>(task), failure);
}

// A file's one open handle while its objects or parts are sent: opened by
// the first of them, closed after the last.
struct OpenSource {
  std::mutex mutex;
  std::shared_ptr<const platform::ReadOnlyFile> file;
  std::size_t units_left = 0;
};
// One part of a file's plan (the whole file for a single object).
struct PartPlan {
  // The SHA-256 of its bytes, once read or as recorded.
  std::string sha256;
  // The confirmed ETag (the MD5 of its bytes); empty while it is still to
  // be stored.
  std::string etag;
  bool copied = false;
  // The previous build's part that it is to be copied from, if any.
  const ManifestPart* copy = nullptr;
};

struct FilePlan {
  const SourceFile* file = nullptr;
  std::string key;  // with the prefix
  bool multipart = false;
  std::uint64_t part_size = 0;  // for a multipart file
  FileUploadRecord record;
  std::vector<PartPlan> parts;  // by part index; one for a single object
  // The SHA-256 of the whole file and a single object's MD5, once known.
  std::string sha256;
  std::string md5;
  // The previous build's file that is copied whole, or whose parts are.
  const ManifestFile* copy_whole = nullptr;
  const ManifestFile* copy_parts = nullptr;
  std::unique_ptr<OpenSource> source = std::make_unique<OpenSource>();
  // The whole file's SHA-256 while its parts are read, in part order.
  std::unique_ptr<OrderedDigest> whole;

  std::uint64_t part_length(std::size_t index) const {
    if (!multipart) return file->size;
    return std::min(part_size, file->size - index * part_size);
  }
};

// Why a copy from the previous build failed because of its source (then the
// bytes are sent instead), or absent for any other failure: the source is
// gone (404, but not the multipart upload copied into), these credentials
// may not read it (403), or it has another ETag than the manifest's (412:
// copies name the ETag they expect).
std::optional<std::string> copy_source_unusable(const StorageRequestError& error) {
  if (error.status() == 404 && error.code() != "NoSuchUpload") return "is gone";
  if (error.status() == 403) return "cannot be read with this build's credentials (HTTP 403)";
  if (error.status() == 412) return "is not what its manifest says (another ETag, HTTP 412)";
  return std::nullopt;
}

// The unit of `send` that hashes a whole file instead of sending a part.
constexpr std::size_t WHOLE_FILE = static_cast<std::size_t>(-1);

std::uint64_t manifest_part_length(const ManifestFile& file, std::size_t index) {
  return std::min(file.part_size, file.size - index * file.part_size);
}

// Gives up the stored parts of a multipart upload that will not be joined (its
// file changed). Best effort: a storage that does not offer the abort, or any
// failure, leaves the parts to the storage's own clean-up rules.
// Aborts a multipart upload; one that the storage no longer has is gone
// already.
void abort_upload(StorageSession& session, const std::string& key, const std::string& upload_id) {
  try {
    session.abort_multipart_upload(key, upload_id);
  } catch (const StorageRequestError& error) {
    if (error.status() != 404) throw;
  }
}

void abandon_multipart(const BuildTransfer& transfer, const std::string& key,
                       const std::string& upload_id) {
  try {
    StorageSession session(transfer.location, {transfer.stop, nullptr});
    abort_upload(session, key, upload_id);
    logger().info("Gave up the earlier multipart upload of " + key + ": the file changed.");
  } catch (const std::exception& error) {
    logger().info("The earlier multipart upload of " + key +
                  " is left to the storage: " + common::describe_error(error));
  }
}

std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size) {
  // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3 parts. Size 0 gives one part.
  return size == 0 ? 1 : (size + part_size - 1) / part_size;
}

// Bounds of the listings of a continued build's prefix.
constexpr std::size_t MAX_LISTED = 2'000'000;

// One run of `upload_build_files`: the plan of every file, then one method
// per step on the transfer's workers.
class BuildUpload {
 public:
  explicit BuildUpload(const BuildTransfer& transfer)
      : transfer_(transfer),
        part_size_(std::max<std::uint64_t>(transfer.settings.part_size, 1)),
        threshold_(
            std::min(std::max(transfer.settings.multipart_threshold, part_size_), MAX_PART_SIZE)) {
    if (transfer.previous) {
      previous_prefix_ = transfer.previous->build_id + "/";
      for (const auto& file : transfer.previous->manifest.files) {
        if (!file.has_digests()) continue;
        by_path_.emplace(file.key, &file);
        by_content_.emplace(std::make_pair(file.size, file.sha256), &file);
      }
    }
  }

  BuildUploadResult run() {
    for (const auto step : {&BuildUpload::plan, &BuildUpload::clean_up, &BuildUpload::check_objects,
                            &BuildUpload::list_parts, &BuildUpload::digest, &BuildUpload::decide,
                            &BuildUpload::copy_objects, &BuildUpload::create, &BuildUpload::send,
                            &BuildUpload::join}) {
      if (const R result = (this->*step)(); result != R::OK) {
        logger().error("Failed to upload the build's files (" + to_string(result) +
                       "): " + failure_);
        return {result, failure_, {}};
      }
    }
    BuildUploadResult done;
    done.stored.reserve(plans_.size());
    for (const auto& plan : plans_) done.stored.push_back(stored_of(plan));
    return done;
  }

 private:
  // What an earlier run recorded, against the files as they are now: a
  // changed file's records are dropped (and its multipart upload given up),
  // the rest is to be checked.
  R plan() {
    try {
      previous_records_ = transfer_.records->load(transfer_.build_id, transfer_.source);
    } catch (const std::exception& error) {
      failure_ = common::describe_error(error);
      return R::CHECK_PREVIOUS_UPLOAD_GET_PREV_RECORDS_FAILED;
    }
    const auto& previous = previous_records_;
    plans_.reserve(transfer_.files.size());
    for (const auto& file : transfer_.files) {
      FilePlan plan;
      plan.file = &file;
      plan.key = transfer_.key_prefix + file.key;
      plan.multipart = file.size > threshold_;
      plan.part_size = plan.multipart ? choose_part_size(file.size, part_size_) : 0;
      plan.parts.resize(plan.multipart ? part_count(file.size, plan.part_size) : 1);
      plan.record.key = file.key;
      plan.record.size = file.size;
      plan.record.modified = file.modified;
      plan.record.part_size = plan.part_size;
      if (auto it = previous.find(file.key); it != previous.end()) {
        const FileUploadRecord& old = it->second;
        // A stored multipart object is described by all its parts (records
        // of an earlier version noted no part size: it is the plan's).
        const std::uint64_t stored_part_size =
            old.part_size == 0 && !old.upload_id.empty() ? plan.part_size : old.part_size;
        bool parts_known = true;
        if (old.done && stored_part_size != 0) {
          const std::uint64_t count = part_count(file.size, stored_part_size);
          for (std::uint64_t n = 1; n <= count; ++n) {
            parts_known = parts_known && old.parts.count(static_cast<int>(n)) != 0;
          }
        }
        // Parts of another size cannot be joined with the ones still to send.
        const bool same_file = parts_known && old.size == file.size &&
                               old.modified == file.modified &&
                               (old.done || (old.upload_id.empty() != plan.multipart &&
                                             (!plan.multipart || old.part_size == plan.part_size)));
        if (!same_file) {
          try {
            forget(plan);
          } catch (const std::exception& error) {
            failure_ = common::describe_error(error);
            return R::CHECK_PREVIOUS_UPLOAD_FAILED;
          }
          if (!old.upload_id.empty() && !old.done) {
            abandon_multipart(transfer_, plan.key, old.upload_id);
          }
        } else {
          plan.record = old;
          plan.sha256 = old.sha256;
          plan.md5 = old.md5;
          if (old.done) {
            // Described as it is stored (a copied object keeps the parts of
            // its source); records of an earlier version noted no part size.
            plan.record.part_size = stored_part_size;
            plan.part_size = stored_part_size;
            plan.multipart = plan.part_size != 0;
            plan.parts.assign(plan.multipart ? part_count(file.size, plan.part_size) : 1, {});
            if (!plan.multipart) plan.parts[0] = {old.sha256, old.etag, !old.copied_from.empty()};
            if (plan.md5.empty() && !plan.multipart && old.copied_from.empty()) {
              plan.md5 = old.etag;
            }
            to_check_.push_back(plans_.size());
          } else {
            to_list_.push_back(plans_.size());
          }
          for (const auto& [number, part] : old.parts) {
            if (number >= 1 && static_cast<std::size_t>(number) <= plan.parts.size()) {
              plan.parts[static_cast<std::size_t>(number) - 1] = {part.sha256, part.etag,
                                                                  part.copied};
            }
          }
        }
      }
      plans_.push_back(std::move(plan));
    }
    if (!previous.empty()) {
      logger().info(
          "Going on with an earlier upload of this build: " + std::to_string(to_check_.size()) +
          " files stored, " + std::to_string(to_list_.size()) + " multipart uploads begun.");
    }
    return R::OK;
  }

  // A continued build: what is stored under the prefix for files that are
  // gone is deleted (and forgotten), and the multipart uploads that the
  // records do not go on with are aborted, so that the build ends holding
  // exactly the files as they are now.
  R clean_up() {
    if (!transfer_.continued) return R::OK;
    struct Removal {
      std::string key;        // with the prefix
      std::string upload_id;  // empty: an object
      std::string record;     // the record to forget, or empty
    };
    std::vector<Removal> removals;
    std::set<std::string> tree;
    std::set<std::pair<std::string, std::string>> kept_uploads;
    for (const auto& plan : plans_) {
      tree.insert(plan.key);
      if (!plan.record.upload_id.empty()) kept_uploads.insert({plan.key, plan.record.upload_id});
    }
    std::set<std::string> removed_objects;
    std::set<std::pair<std::string, std::string>> removed_uploads;
    for (const auto& [key, record] : previous_records_) {
      const std::string stored = transfer_.key_prefix + key;
      if (tree.count(stored)) continue;
      if (record.done || record.upload_id.empty()) {
        removals.push_back({stored, {}, key});
        removed_objects.insert(stored);
      } else {
        removals.push_back({stored, record.upload_id, key});
        removed_uploads.insert({stored, record.upload_id});
      }
    }
    // What the records may not know of: objects and uploads made by a run
    // that was killed before it recorded them.
    std::size_t unlisted = 0;
    try {
      StorageSession session(transfer_.location, {transfer_.stop, nullptr});
      const auto objects =
          tried(transfer_, [&] { return session.list_objects(transfer_.key_prefix, MAX_LISTED); });
      const auto uploads = tried(transfer_, [&] {
        return session.list_multipart_uploads(transfer_.key_prefix, MAX_LISTED);
      });
      if (!objects || !uploads) {
        logger().warning(
            "The storage does not let this build's credentials list its objects; only what the "
            "upload records name is cleaned up.");
      }
      for (const auto& object : objects.value_or(std::vector<ListedObject>{})) {
        if (tree.count(object.key) || !removed_objects.insert(object.key).second) continue;
        removals.push_back({object.key, {}, {}});
        ++unlisted;
      }
      for (const auto& upload : uploads.value_or(std::vector<ListedUpload>{})) {
        const std::pair<std::string, std::string> id{upload.key, upload.upload_id};
        if (kept_uploads.count(id) || !removed_uploads.insert(id).second) continue;
        removals.push_back({upload.key, upload.upload_id, {}});
        ++unlisted;
      }
    } catch (...) {
      failure_ = common::describe_current_exception();
      return result_of(CLEAN_UP, std::current_exception(), transfer_.stop.stop_requested());
    }
    if (removals.empty()) return R::OK;
    logger().info("Removing from the continued build what the source no longer has: " +
                  std::to_string(removals.size()) + " objects and multipart uploads (" +
                  std::to_string(unlisted) + " not in the upload records).");
    return run_step(
        transfer_, CLEAN_UP, removals.size(),
        [&](StorageSession& session, std::size_t i, std::string&) {
          const Removal& removal = removals[i];
          tried(transfer_, [&] {
            if (removal.upload_id.empty()) {
              session.delete_object(removal.key);
            } else {
              abort_upload(session, removal.key, removal.upload_id);
            }
          });
          if (!removal.record.empty()) {
            transfer_.records->forget_file(transfer_.build_id, transfer_.source, removal.record);
          }
        },
        failure_);
  }

  // Objects stored by an earlier run must still be there, as recorded.
  R check_objects() {
    return run_step(
        transfer_, CHECK_OBJECTS, to_check_.size(),
        [&](StorageSession& session, std::size_t i, std::string&) {
          FilePlan& plan = plans_[to_check_[i]];
          const auto info = tried(transfer_, [&] { return session.head_object(plan.key); });
          if (!info || info->size != plan.file->size || info->etag != plan.record.etag) {
            forget(plan);
            throw StoredStateMismatch("the stored object " + plan.key +
                                      " differs from the upload records; it is sent anew next "
                                      "time");
          }
        },
        failure_);
  }

  // Parts of an earlier run, where the storage lists them.
  R list_parts() {
    return run_step(
        transfer_, LIST_PARTS, to_list_.size(),
        [&](StorageSession& session, std::size_t i, std::string&) {
          FilePlan& plan = plans_[to_list_[i]];
          const auto listed =
              tried(transfer_, [&] { return session.list_parts(plan.key, plan.record.upload_id); });
          if (!listed) return;  // not offered: the records and the final join decide
          std::map<int, std::string> by_number;
          for (const auto& part : *listed) by_number[part.part_number] = part.etag;
          for (std::size_t p = 0; p < plan.parts.size(); ++p) {
            const std::string& recorded = plan.parts[p].etag;
            if (recorded.empty()) continue;
            auto it = by_number.find(static_cast<int>(p + 1));
            if (it == by_number.end() || it->second != recorded) {
              forget(plan);
              throw StoredStateMismatch("part " + std::to_string(p + 1) + " of " + plan.key +
                                        " differs from the upload records; the file is sent "
                                        "anew next time");
            }
          }
        },
        failure_);
  }

  // Whether the plan's file could be reused from the previous build: one of
  // its files has the same size, or the file is a multipart one whose path
  // the previous build has with parts of the same size.
  bool reuse_candidate(const FilePlan& plan) const {
    if (!transfer_.previous) return false;
    if (const auto it = by_content_.lower_bound({plan.file->size, std::string()});
        it != by_content_.end() && it->first.first == plan.file->size) {
      return true;
    }
    if (!plan.multipart) return false;
    const auto same = by_path_.find(plan.file->key);
    return same != by_path_.end() && same->second->part_size == plan.part_size &&
           part_copy_allowed(previous_prefix_ + same->first);
  }

  // The files whose digests must be known before anything is sent: those
  // that could be reused, and those of an earlier run whose whole-file
  // SHA-256 is not recorded (a multipart file of which parts are stored, or
  // a stored file of records of an earlier version). Each part is read once,
  // its SHA-256 computed and the whole file's fed in part order; a part
  // whose recorded SHA-256 differs means the file changed though its times
  // did not: a mismatch, and the file is sent anew next time.
  R digest() {
    struct Unit {
      std::size_t plan;
      std::size_t part;
    };
    std::vector<Unit> units;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      FilePlan& plan = plans_[i];
      bool begun = false;
      for (const auto& part : plan.parts) begun = begun || !part.etag.empty();
      const bool whole = plan.sha256.empty();
      if (!(whole && begun) && (plan.record.done || !reuse_candidate(plan))) continue;
      // A file that the previous build has at its path with parts of its
      // size is most likely unchanged: its whole SHA-256 is then the
      // previous file's once every part matched, and is not computed here
      // (where it is one sequential pass over the file).
      if (whole && plan.multipart && !likely_unchanged(plan)) {
        plan.whole = std::make_unique<OrderedDigest>();
      }
      for (std::size_t p = 0; p < plan.parts.size(); ++p) {
        if (whole || plan.parts[p].sha256.empty()) units.push_back({i, p});
      }
    }
    for (const Unit& unit : units) ++plans_[unit.plan].source->units_left;
    const R result = run_step(
        transfer_, TRANSFER, units.size(),
        [&](StorageSession& session, std::size_t i, std::string& buffer) {
          FilePlan& plan = plans_[units[i].plan];
          PartPlan& part = plan.parts[units[i].part];
          const auto opened = open_once(plan);
          read_range(*plan.file, *opened, units[i].part * plan.part_size,
                     plan.part_length(units[i].part), buffer);
          const std::string sha256 = digest_bytes(buffer, false).sha256;
          if (!part.sha256.empty() && part.sha256 != sha256) {
            forget(plan);
            throw StoredStateMismatch("part " + std::to_string(units[i].part + 1) + " of " +
                                      plan.key +
                                      " is not what the upload records hold, though the file's "
                                      "times are; the file is sent anew next time");
          }
          part.sha256 = sha256;
          if (!plan.multipart) {
            plan.sha256 = sha256;
          } else if (plan.whole && !plan.whole->feed(units[i].part, buffer, session.stop_token())) {
            throw StorageStopped("stopped");
          }
          release(plan);
        },
        failure_);
    if (result != R::OK) return result;
    for (auto& plan : plans_) {
      if (plan.whole) {
        plan.sha256 = plan.whole->finish_hex(plan.parts.size());
        plan.whole.reset();
      } else if (plan.sha256.empty() && plan.multipart && likely_unchanged(plan)) {
        const ManifestFile& same = *by_path_.at(plan.file->key);
        bool equal = true;
        for (std::size_t p = 0; p < plan.parts.size(); ++p) {
          equal = equal && plan.parts[p].sha256 == same.parts[p].sha256;
        }
        // The same bytes part by part: the same file.
        if (equal) plan.sha256 = same.sha256;
      }
    }
    return R::OK;
  }

  // Whether the previous build has the plan's path with the same size and
  // parts of the same size.
  bool likely_unchanged(const FilePlan& plan) const {
    const auto it = by_path_.find(plan.file->key);
    return it != by_path_.end() && it->second->size == plan.file->size &&
           it->second->part_size == plan.part_size && it->second->parts.size() == plan.parts.size();
  }

  // What is copied from the previous build: a file whose size and SHA-256
  // equal one of its files (that of the same path first) is copied whole,
  // unless parts of it are stored already; a changed multipart file copies
  // each part whose offset, length and SHA-256 equal those of the previous
  // build's file of the same path and part size. Tells the observer the
  // plan.
  R decide() {
    TransferPlan summary;
    summary.files = plans_.size();
    for (auto& plan : plans_) {
      const std::uint64_t size = plan.file->size;
      summary.bytes += size;
      if (plan.record.done) {
        ++summary.files_stored;
        summary.bytes_stored += size;
        continue;
      }
      std::uint64_t still = 0;
      for (std::size_t p = 0; p < plan.parts.size(); ++p) {
        if (plan.parts[p].etag.empty()) still += plan.part_length(p);
      }
      summary.bytes_stored += size - still;
      if (transfer_.previous) choose_reuse(plan);
      if (plan.copy_whole) {
        ++summary.files_reused;
        summary.bytes_reused += size;
        continue;
      }
      for (std::size_t p = 0; p < plan.parts.size(); ++p) {
        if (!plan.parts[p].etag.empty()) continue;
        if (plan.parts[p].copy) {
          ++summary.parts_reused;
          summary.bytes_reused += plan.part_length(p);
        } else {
          summary.bytes_to_send += plan.part_length(p);
        }
      }
    }
    if (transfer_.observer.on_plan) transfer_.observer.on_plan(summary);
    return R::OK;
  }

  void choose_reuse(FilePlan& plan) {
    const std::uint64_t size = plan.file->size;
    const ManifestFile* same = nullptr;
    if (const auto it = by_path_.find(plan.file->key); it != by_path_.end()) same = it->second;
    // Whole files by their SHA-256 (known once read, or recorded); parts by
    // theirs.
    const ManifestFile* whole = nullptr;
    if (same && same->size == size && same->sha256 == plan.sha256) {
      whole = same;
    } else if (const auto it = by_content_.find({size, plan.sha256}); it != by_content_.end()) {
      whole = it->second;
    }
    if (plan.sha256.empty()) whole = nullptr;
    bool begun = false;
    for (const auto& part : plan.parts) begun = begun || !part.etag.empty();
    if (whole && !begun && size <= MAX_PART_SIZE) {
      plan.copy_whole = whole;
      return;
    }
    // Above 5 GiB a whole file is copied by its parts.
    const ManifestFile* source = whole && plan.multipart ? whole : same;
    if (!plan.multipart || !source || source->part_size != plan.part_size ||
        !part_copy_allowed(previous_prefix_ + source->key)) {
      return;
    }
    for (std::size_t p = 0; p < plan.parts.size() && p < source->parts.size(); ++p) {
      PartPlan& part = plan.parts[p];
      if (part.etag.empty() && !part.sha256.empty() &&
          manifest_part_length(*source, p) == plan.part_length(p) &&
          source->parts[p].sha256 == part.sha256) {
        part.copy = &source->parts[p];
        plan.copy_parts = source;
      }
    }
  }

  // Whole files copied from the previous build (CopyObject). The copy's ETag
  // must be the previous object's (or, for a single object, its MD5); a
  // source that is gone or differs makes the file go as an upload.
  R copy_objects() {
    std::vector<std::size_t> to_copy;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (plans_[i].copy_whole) to_copy.push_back(i);
    }
    return run_step(
        transfer_, TRANSFER, to_copy.size(),
        [&](StorageSession& session, std::size_t i, std::string&) {
          FilePlan& plan = plans_[to_copy[i]];
          const ManifestFile& source = *plan.copy_whole;
          const std::string source_key = previous_prefix_ + source.key;
          std::string etag;
          try {
            etag = tried(transfer_,
                         [&] { return session.copy_object(plan.key, source_key, source.etag); });
          } catch (const StorageRequestError& error) {
            const auto why = copy_source_unusable(error);
            if (!why) throw;
            plan.copy_whole = nullptr;
            logger().info("The previous build's " + source_key + " " + *why + "; sending " +
                          plan.key + " instead.");
            return;
          }
          const bool same = etag == source.etag || (source.part_size == 0 && etag == source.md5);
          if (!same) {
            plan.copy_whole = nullptr;
            logger().info("The previous build's " + source_key +
                          " is not what its manifest says (ETag \"" + etag + "\", expected \"" +
                          source.etag + "\"); sending " + plan.key + " instead.");
            return;
          }
          const std::string begun = plan.record.upload_id;
          plan.multipart = source.part_size != 0;
          plan.part_size = source.part_size;
          plan.parts.clear();
          for (const auto& part : source.parts) plan.parts.push_back({part.sha256, part.md5, true});
          if (!plan.multipart) plan.parts.push_back({plan.sha256, etag, true});
          plan.md5 = source.md5;
          plan.record.upload_id.clear();
          plan.record.part_size = source.part_size;
          plan.record.etag = etag;
          plan.record.sha256 = plan.sha256;
          plan.record.md5 = source.md5;
          plan.record.copied_from = source_key;
          plan.record.parts = recorded_parts(plan);
          plan.record.done = true;
          transfer_.records->store_done(transfer_.build_id, transfer_.source, plan.record);
          if (!begun.empty()) abandon_multipart(transfer_, plan.key, begun);
          if (transfer_.observer.on_copied) transfer_.observer.on_copied(plan.file->size);
          if (transfer_.observer.on_file_done) transfer_.observer.on_file_done(*plan.file);
          common::pause_point("storage.object-recorded");
        },
        failure_);
  }

  // New multipart uploads, recorded as soon as the storage made them.
  R create() {
    std::vector<std::size_t> to_create;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (plans_[i].multipart && !plans_[i].record.done && plans_[i].record.upload_id.empty()) {
        to_create.push_back(i);
      }
    }
    return run_step(
        transfer_, CREATE, to_create.size(),
        [&](StorageSession& session, std::size_t i, std::string&) {
          FilePlan& plan = plans_[to_create[i]];
          plan.record.upload_id =
              tried(transfer_, [&] { return session.create_multipart_upload(plan.key); });
          plan.record.sha256 = plan.sha256;
          transfer_.records->store_multipart(transfer_.build_id, transfer_.source, plan.record);
        },
        failure_);
  }

  // Every single object and part still to store, largest files first so
  // that the long transfers start early; each recorded once the storage
  // confirmed it. A part to copy goes as UploadPartCopy of its range of the
  // previous build's object, whose ETag must be the previous part's MD5;
  // where the source is gone or differs the part is sent. A part or object
  // sent is read once, and its MD5 and SHA-256 computed in the same pass;
  // the whole file's SHA-256 is fed from the same bytes, in part order.
  R send() {
    struct Unit {
      std::size_t plan;
      std::size_t part;  // index; 0 for a single object
    };
    std::vector<Unit> units;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      FilePlan& plan = plans_[i];
      if (plan.record.done) continue;
      bool all_sent_here = true;
      for (const auto& part : plan.parts)
        all_sent_here = all_sent_here && part.etag.empty() && !part.copy;
      if (plan.multipart && plan.sha256.empty()) {
        // A file whose parts are all sent here is hashed whole from the bytes
        // sent; a changed one whose parts are partly copied is read once more
        // for it, beside the transfers.
        if (all_sent_here) {
          plan.whole = std::make_unique<OrderedDigest>();
        } else {
          units.push_back({i, WHOLE_FILE});
        }
      }
      for (std::size_t p = 0; p < plan.parts.size(); ++p) {
        if (plan.parts[p].etag.empty()) units.push_back({i, p});
      }
    }
    std::stable_sort(units.begin(), units.end(), [&](const Unit& a, const Unit& b) {
      return plans_[a.plan].file->size > plans_[b.plan].file->size;
    });
    for (const Unit& unit : units) ++plans_[unit.plan].source->units_left;
    return run_step(
        transfer_, TRANSFER, units.size(),
        [&](StorageSession& session, std::size_t i, std::string& buffer) {
          FilePlan& plan = plans_[units[i].plan];
          const std::size_t index = units[i].part;
          if (index == WHOLE_FILE) {
            hash_whole(session, plan, buffer);
            release(plan);
            return;
          }
          if (plan.parts[index].copy && copy_part(session, plan, index)) {
            release(plan);
            return;
          }
          send_unit(session, plan, index, buffer);
          release(plan);
        },
        failure_);
  }

  // The SHA-256 of the whole file, read once more in part order; each part
  // must be what was read before.
  void hash_whole(StorageSession& session, FilePlan& plan, std::string& buffer) {
    const auto opened = open_once(plan);
    Digest whole(Digest::Kind::SHA256);
    for (std::size_t p = 0; p < plan.parts.size(); ++p) {
      if (session.stop_token().stop_requested()) throw StorageStopped("stopped");
      read_range(*plan.file, *opened, p * plan.part_size, plan.part_length(p), buffer);
      if (digest_bytes(buffer, false).sha256 != plan.parts[p].sha256) {
        throw common::OSError("cannot read " + common::path_to_utf8(plan.file->path) +
                              " (it changed while it was uploaded: part " + std::to_string(p + 1) +
                              " is not what was read before)");
      }
      whole.update(buffer);
    }
    plan.sha256 = whole.finish_hex();
  }

  // Copies part `index` of `plan` from the previous build; false when it is
  // to be sent instead.
  bool copy_part(StorageSession& session, FilePlan& plan, std::size_t index) {
    PartPlan& part = plan.parts[index];
    const std::string source_key = previous_prefix_ + plan.copy_parts->key;
    const std::uint64_t first = index * plan.part_size;
    const std::uint64_t length = plan.part_length(index);
    const int number = static_cast<int>(index + 1);
    std::string etag;
    try {
      etag = tried(transfer_, [&] {
        return session.upload_part_copy(plan.key, plan.record.upload_id, number, source_key,
                                        std::make_pair(first, first + length - 1),
                                        plan.copy_parts->etag);
      });
    } catch (const StorageRequestError& error) {
      const auto why = copy_source_unusable(error);
      if (!why) throw;
      logger().info("The previous build's " + source_key + " " + *why + "; sending part " +
                    std::to_string(number) + " of " + plan.key + " instead.");
      part.copy = nullptr;
      return false;
    }
    if (etag != part.copy->md5) {
      logger().info("Part " + std::to_string(number) + " of the previous build's " + source_key +
                    " is not what its manifest says (ETag \"" + etag + "\", expected \"" +
                    part.copy->md5 + "\"); sending it instead.");
      part.copy = nullptr;
      return false;
    }
    transfer_.records->store_part(transfer_.build_id, transfer_.source, plan.file->key, number,
                                  {etag, part.sha256, true});
    part.etag = etag;
    part.copied = true;
    if (transfer_.observer.on_copied) transfer_.observer.on_copied(length);
    common::pause_point("storage.part-recorded");
    return true;
  }

  void send_unit(StorageSession& session, FilePlan& plan, std::size_t index, std::string& buffer) {
    const SourceFile& file = *plan.file;
    const auto opened = open_once(plan);
    PartPlan& part = plan.parts[index];
    read_range(file, *opened, index * plan.part_size, plan.part_length(index), buffer);
    const BytesDigests digests = digest_bytes(buffer, true);
    if (part.sha256.empty()) {
      part.sha256 = digests.sha256;
    } else if (part.sha256 != digests.sha256) {
      // Read before (and perhaps being compared by the whole file's second
      // read in another thread), so it is only ever read here.
      throw common::OSError("cannot read " + common::path_to_utf8(file.path) +
                            " (it changed while it was uploaded: part " +
                            std::to_string(index + 1) + " is not what was read before)");
    }
    if (plan.whole && !plan.whole->feed(index, buffer, session.stop_token())) {
      throw StorageStopped("stopped");
    }
    if (!plan.multipart) {
      check_unchanged(file, *opened);
      part.etag =
          tried(transfer_, [&] { return session.put_object(plan.key, buffer, digests.md5); });
      plan.sha256 = digests.sha256;
      plan.md5 = digests.md5;
      plan.record.etag = part.etag;
      plan.record.sha256 = plan.sha256;
      plan.record.md5 = plan.md5;
      plan.record.done = true;
      transfer_.records->store_done(transfer_.build_id, transfer_.source, plan.record);
      if (transfer_.observer.on_file_done) transfer_.observer.on_file_done(file);
      common::pause_point("storage.object-recorded");
      return;
    }
    const int number = static_cast<int>(index + 1);
    const std::string etag = tried(transfer_, [&] {
      return session.upload_part(plan.key, plan.record.upload_id, number, buffer, digests.md5);
    });
    transfer_.records->store_part(transfer_.build_id, transfer_.source, file.key, number,
                                  {etag, part.sha256, false});
    part.etag = etag;
    part.copied = false;
    common::pause_point("storage.part-recorded");
  }

  // Joins the parts of each multipart file. The joined object is checked by
  // what the storage confirmed: each part's ETag (the MD5 of its bytes, sent
  // or copied), the join's ETag in the multipart form (the MD5 of the part
  // MD5s) and its size; the file is not read again, only checked to be
  // unchanged.
  R join() {
    std::vector<std::size_t> to_complete;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (plans_[i].multipart && !plans_[i].record.done) to_complete.push_back(i);
    }
    return run_step(
        transfer_, COMPLETE, to_complete.size(),
        [&](StorageSession& session, std::size_t i, std::string&) {
          FilePlan& plan = plans_[to_complete[i]];
          // Opened again, and again checked to be the file that was read.
          const auto opened = open_source_file(*plan.file);
          std::vector<StoragePart> parts;
          std::vector<std::string> etags;
          for (std::size_t p = 0; p < plan.parts.size(); ++p) {
            parts.push_back({static_cast<int>(p + 1), plan.parts[p].etag, 0});
            etags.push_back(plan.parts[p].etag);
          }
          JoinedObject joined = tried(transfer_, [&] {
            return session.complete_multipart_upload(plan.key, plan.record.upload_id, parts);
          });
          // The final HEAD gives the joined object's size (and its ETag,
          // which must be the join's).
          if (!joined.size) {
            const auto made = tried(transfer_, [&] { return session.head_object(plan.key); });
            if (made && made->etag == joined.etag) joined.size = made->size;
          }
          // S3 answers the multipart form; some servers the MD5 of the whole
          // object, which is then taken on its parts' ETags and its size.
          const bool multipart_form = joined.etag.find('-') != std::string::npos;
          if (!joined.size || *joined.size != plan.file->size) {
            throw StorageIntegrityError(
                "joining the parts of " + plan.key + " made " +
                (joined.size ? std::to_string(*joined.size) : std::string("no")) +
                " bytes, expected " + std::to_string(plan.file->size));
          }
          if (multipart_form && joined.etag != multipart_etag(etags)) {
            throw StorageIntegrityError("joining the parts of " + plan.key + " gave ETag \"" +
                                        joined.etag + "\", expected \"" + multipart_etag(etags) +
                                        "\"");
          }
          check_unchanged(*plan.file, *opened);
          if (plan.whole) {
            plan.sha256 = plan.whole->finish_hex(plan.parts.size());
            plan.whole.reset();
          }
          if (plan.sha256.empty()) {
            throw StorageError("the SHA-256 of " + plan.key + " is not known after its parts");
          }
          plan.record.etag = joined.etag;
          plan.record.sha256 = plan.sha256;
          plan.record.copied_from =
              plan.copy_parts ? previous_prefix_ + plan.copy_parts->key : std::string();
          plan.record.parts = recorded_parts(plan);
          plan.record.done = true;
          transfer_.records->store_done(transfer_.build_id, transfer_.source, plan.record);
          if (transfer_.observer.on_file_done) transfer_.observer.on_file_done(*plan.file);
        },
        failure_);
  }

  static std::map<int, RecordedPart> recorded_parts(const FilePlan& plan) {
    std::map<int, RecordedPart> parts;
    if (!plan.multipart) return parts;
    for (std::size_t p = 0; p < plan.parts.size(); ++p) {
      parts[static_cast<int>(p + 1)] = {plan.parts[p].etag, plan.parts[p].sha256,
                                        plan.parts[p].copied};
    }
    return parts;
  }

  // The manifest's entry of a stored file.
  static StoredFile stored_of(const FilePlan& plan) {
    StoredFile stored;
    stored.key = plan.file->key;
    stored.size = plan.file->size;
    stored.etag = plan.record.etag;
    stored.sha256 = plan.sha256;
    if (!plan.multipart) {
      stored.md5 = plan.md5;
      return stored;
    }
    stored.part_size = plan.part_size;
    for (const auto& part : plan.parts) stored.parts.push_back({part.etag, part.sha256});
    return stored;
  }

  void forget(const FilePlan& plan) {
    transfer_.records->forget_file(transfer_.build_id, transfer_.source, plan.file->key);
  }

  // The file's one handle for its transfer, opened by the first unit.
  static std::shared_ptr<const platform::ReadOnlyFile> open_once(FilePlan& plan) {
    const std::lock_guard lock(plan.source->mutex);
    if (!plan.source->file) plan.source->file = open_source_file(*plan.file);
    return plan.source->file;
  }

  // Closes the handle after the file's last unit was sent.
  static void release(FilePlan& plan) {
    const std::lock_guard lock(plan.source->mutex);
    if (--plan.source->units_left == 0) plan.source->file.reset();
  }

  const BuildTransfer& transfer_;
  const std::uint64_t part_size_;
  const std::uint64_t threshold_;
  std::map<std::string, FileUploadRecord> previous_records_;
  std::vector<FilePlan> plans_;
  std::vector<std::size_t> to_check_;  // done objects of an earlier run
  std::vector<std::size_t> to_list_;   // multipart uploads of an earlier run
  // The previous build's files with digests, by path and by size and SHA-256.
  std::string previous_prefix_;
  std::map<std::string, const ManifestFile*> by_path_;
  std::map<std::pair<std::uint64_t, std::string>, const ManifestFile*> by_content_;
  std::string failure_;
};

}  // namespace

std::uint64_t choose_part_size(std::uint64_t file_size, std::uint64_t configured) {
  configured = std::max<std::uint64_t>(configured, 1);
  const std::uint64_t parts = part_count(file_size, configured);
  // The smallest multiple of the configured size that needs MAX_PARTS parts
  // or fewer: ceil(parts / MAX_PARTS) times it.
  return configured * ((parts + MAX_PARTS - 1) / MAX_PARTS);
}

BuildUploadResult upload_build_files(const BuildTransfer& transfer) {
  return BuildUpload(transfer).run();
}

std::size_t abort_unfinished_uploads(const StorageLocation& location, const std::string& key_prefix,
                                     const std::vector<RecordedUpload>& recorded,
                                     const StorageRetry& retry, const std::stop_token& stop) {
  StorageSession session(location, {stop, nullptr});
  std::set<std::pair<std::string, std::string>> uploads;
  for (const auto& upload : recorded) uploads.insert({key_prefix + upload.key, upload.upload_id});
  const auto listed = with_attempts(
      retry, stop, [&] { return session.list_multipart_uploads(key_prefix, MAX_LISTED); });
  for (const auto& upload : listed.value_or(std::vector<ListedUpload>{})) {
    uploads.insert({upload.key, upload.upload_id});
  }
  for (const auto& upload : uploads) {
    with_attempts(retry, stop, [&] { abort_upload(session, upload.first, upload.second); });
  }
  return uploads.size();
}

std::string build_manifest(const std::string& build_id, const TransferSettings& settings,
                           const std::vector<StoredFile>& files) {
  BuildManifest manifest;
  manifest.build_id = build_id;
  manifest.part_size = settings.part_size;
  manifest.multipart_threshold = settings.multipart_threshold;
  manifest.files = files;
  return write_manifest(manifest);
}

}  // namespace zepra::uploader::storage
