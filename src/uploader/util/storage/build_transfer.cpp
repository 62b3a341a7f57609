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

namespace zepra::uploader::storage {

namespace {

using R = UploaderResult;

common::log::Logger& logger() { return common::log::get_logger(UPLOADER_LOGGER_NAME); }

// The results of one step: unexpected failure, every attempt retryable,
// refused, records not written.
struct StepResults {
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

std::string whole_file_md5(const SourceFile& file, const platform::ReadOnlyFile& opened) {
  const common::crypto::detail::MdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    throw StorageError("digest computation failed");
  }
  std::string chunk;
  for (std::uint64_t offset = 0; offset < file.size; offset += chunk.size()) {
    read_range(file, opened, offset, std::min<std::uint64_t>(1 << 20, file.size - offset), chunk);
    if (EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) != 1) {
      throw StorageError("digest computation failed");
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), out, &length) != 1) {
    throw StorageError("digest computation failed");
  }
  return common::crypto::hex_encode(std::string(reinterpret_cast<const char*>(out), length));
}

// Runs `count` tasks on the transfer's workers, each with its own storage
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

struct FilePlan {
  const SourceFile* file = nullptr;
  std::string key;  // with the prefix
  bool multipart = false;
  std::uint64_t part_size = 0;  // for a multipart file
  FileUploadRecord record;
  std::vector<std::string> part_etags;  // by part index; empty = still to send
  std::unique_ptr<OpenSource> source = std::make_unique<OpenSource>();
};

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
            std::min(std::max(transfer.settings.multipart_threshold, part_size_), MAX_PART_SIZE)) {}

  BuildUploadResult run() {
    for (const auto step :
         {&BuildUpload::plan, &BuildUpload::clean_up, &BuildUpload::check_objects,
          &BuildUpload::list_parts, &BuildUpload::create, &BuildUpload::send, &BuildUpload::join}) {
      if (const R result = (this->*step)(); result != R::OK) {
        logger().error("Failed to upload the build's files (" + to_string(result) +
                       "): " + failure_);
        return {result, failure_, {}};
      }
    }
    BuildUploadResult done;
    done.stored.reserve(plans_.size());
    for (const auto& plan : plans_) {
      done.stored.push_back(
          {plan.file->key, plan.file->size, plan.record.etag, plan.multipart ? plan.part_size : 0});
    }
    return done;
  }

 private:
  // What an earlier run recorded, against the files as they are now: a
  // changed file's records are dropped (and its multipart upload given up),
  // the rest is to be checked.
  R plan() {
    try {
      previous_ = transfer_.records->load(transfer_.build_id, transfer_.source);
    } catch (const std::exception& error) {
      failure_ = common::describe_error(error);
      return R::CHECK_PREVIOUS_UPLOAD_GET_PREV_RECORDS_FAILED;
    }
    const auto& previous = previous_;
    plans_.reserve(transfer_.files.size());
    for (const auto& file : transfer_.files) {
      FilePlan plan;
      plan.file = &file;
      plan.key = transfer_.key_prefix + file.key;
      plan.multipart = file.size > threshold_;
      plan.part_size = plan.multipart ? choose_part_size(file.size, part_size_) : 0;
      plan.part_etags.resize(plan.multipart ? part_count(file.size, plan.part_size) : 1);
      plan.record.key = file.key;
      plan.record.size = file.size;
      plan.record.modified = file.modified;
      plan.record.part_size = plan.part_size;
      if (auto it = previous.find(file.key); it != previous.end()) {
        const FileUploadRecord& old = it->second;
        // Parts of another size cannot be joined with the ones still to send.
        const bool same_file = old.size == file.size && old.modified == file.modified &&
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
          if (old.done && old.part_size == 0) plan.record.part_size = plan.part_size;
          if (old.done) {
            to_check_.push_back(plans_.size());
          } else {
            for (const auto& [number, etag] : old.parts) {
              if (number >= 1 && static_cast<std::size_t>(number) <= plan.part_etags.size()) {
                plan.part_etags[static_cast<std::size_t>(number) - 1] = etag;
              }
            }
            to_list_.push_back(plans_.size());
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
    for (const auto& [key, record] : previous_) {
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
          for (std::size_t p = 0; p < plan.part_etags.size(); ++p) {
            const std::string& recorded = plan.part_etags[p];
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

  // New multipart uploads, recorded as soon as the storage made them.
  R create() {
    std::vector<std::size_t> to_create;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (plans_[i].multipart && plans_[i].record.upload_id.empty()) to_create.push_back(i);
    }
    return run_step(
        transfer_, CREATE, to_create.size(),
        [&](StorageSession& session, std::size_t i, std::string&) {
          FilePlan& plan = plans_[to_create[i]];
          plan.record.upload_id =
              tried(transfer_, [&] { return session.create_multipart_upload(plan.key); });
          transfer_.records->store_multipart(transfer_.build_id, transfer_.source, plan.record);
        },
        failure_);
  }

  // Every single object and part still to send, largest files first so that
  // the long transfers start early; each recorded once the storage confirmed
  // it.
  R send() {
    struct Unit {
      std::size_t plan;
      std::size_t part;  // index; 0 for a single object
    };
    std::vector<Unit> units;
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      if (plans_[i].record.done) continue;
      for (std::size_t p = 0; p < plans_[i].part_etags.size(); ++p) {
        if (plans_[i].part_etags[p].empty()) units.push_back({i, p});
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
          const SourceFile& file = *plan.file;
          const auto opened = open_once(plan);
          if (!plan.multipart) {
            read_range(file, *opened, 0, file.size, buffer);
            check_unchanged(file, *opened);
            plan.record.etag =
                tried(transfer_, [&] { return session.put_object(plan.key, buffer); });
            plan.record.done = true;
            transfer_.records->store_done(transfer_.build_id, transfer_.source, plan.record);
            release(plan);
            if (transfer_.observer.on_file_done) transfer_.observer.on_file_done(file);
            common::pause_point("storage.object-recorded");
            return;
          }
          const std::uint64_t offset = units[i].part * plan.part_size;
          const std::uint64_t length = std::min(plan.part_size, file.size - offset);
          read_range(file, *opened, offset, length, buffer);
          const int number = static_cast<int>(units[i].part + 1);
          const std::string etag = tried(transfer_, [&] {
            return session.upload_part(plan.key, plan.record.upload_id, number, buffer);
          });
          transfer_.records->store_part(transfer_.build_id, transfer_.source, file.key, number,
                                        etag);
          plan.part_etags[units[i].part] = etag;
          release(plan);
          common::pause_point("storage.part-recorded");
        },
        failure_);
  }

  // Joins the parts of each multipart file and checks the joined object's ETag.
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
          for (std::size_t p = 0; p < plan.part_etags.size(); ++p) {
            parts.push_back({static_cast<int>(p + 1), plan.part_etags[p], 0});
          }
          const JoinedObject joined = tried(transfer_, [&] {
            return session.complete_multipart_upload(plan.key, plan.record.upload_id, parts);
          });
          const std::string& etag = joined.etag;
          if (joined.size && *joined.size != plan.file->size) {
            throw StorageIntegrityError("joining the parts of " + plan.key + " made " +
                                        std::to_string(*joined.size) + " bytes, expected " +
                                        std::to_string(plan.file->size));
          }
          // S3 answers the multipart form; some servers the MD5 of the whole object.
          const bool multipart_form = etag.find('-') != std::string::npos;
          const std::string expected = multipart_form ? multipart_etag(plan.part_etags)
                                                      : whole_file_md5(*plan.file, *opened);
          if (etag != expected) {
            throw StorageIntegrityError("joining the parts of " + plan.key + " gave ETag \"" +
                                        etag + "\", expected \"" + expected + "\"");
          }
          check_unchanged(*plan.file, *opened);
          plan.record.etag = etag;
          plan.record.done = true;
          transfer_.records->store_done(transfer_.build_id, transfer_.source, plan.record);
          if (transfer_.observer.on_file_done) transfer_.observer.on_file_done(*plan.file);
        },
        failure_);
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
  std::map<std::string, FileUploadRecord> previous_;
  std::vector<FilePlan> plans_;
  std::vector<std::size_t> to_check_;  // done objects of an earlier run
  std::vector<std::size_t> to_list_;   // multipart uploads of an earlier run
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
  nlohmann::ordered_json manifest;
  manifest["build_id"] = build_id;
  manifest["part_size"] = settings.part_size;
  manifest["multipart_threshold"] = settings.multipart_threshold;
  std::uint64_t total = 0;
  auto& list = manifest["files"] = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    auto& entry = list.emplace_back(
        nlohmann::ordered_json{{"path", file.key}, {"size", file.size}, {"etag", file.etag}});
    // The parts' size of a multipart object, which its ETag depends on.
    if (file.part_size != 0) entry["part_size"] = file.part_size;
    total += file.size;
  }
  manifest["file_count"] = files.size();
  manifest["total_size"] = total;
  return manifest.dump(1);
}

}  // namespace zepra::uploader::storage
