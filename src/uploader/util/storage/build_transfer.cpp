#include "uploader/util/storage/build_transfer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

// Reads `length` bytes at `offset` of `file` into `buffer`.
void read_range(const SourceFile& file, std::uint64_t offset, std::uint64_t length,
                std::string& buffer) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) throw common::OSError("cannot open " + common::path_to_utf8(file.path));
  buffer.resize(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(buffer.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) {
    throw common::OSError("cannot read " + common::path_to_utf8(file.path) +
                          " (it became shorter while it was uploaded)");
  }
}

void check_unchanged(const SourceFile& file) {
  const SourceFile now = restat(file);
  if (now.size != file.size || now.modified != file.modified) {
    throw common::OSError("the file " + file.key +
                          " changed while it was uploaded; nothing torn is kept, upload it again");
  }
}

std::string whole_file_md5(const SourceFile& file) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) throw common::OSError("cannot open " + common::path_to_utf8(file.path));
  const common::crypto::detail::MdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    throw StorageError("digest computation failed");
  }
  std::string chunk(1 << 20, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(in.gcount())) != 1) {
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

struct FilePlan {
  const SourceFile* file = nullptr;
  std::string key;  // with the prefix
  bool multipart = false;
  FileUploadRecord record;
  std::vector<std::string> part_etags;  // by part index; empty = still to send
};

// Gives up the stored parts of a multipart upload that will not be joined (its
// file changed). Best effort: a storage that does not offer the abort, or any
// failure, leaves the parts to the storage's own clean-up rules.
void abandon_multipart(const BuildTransfer& transfer, const std::string& key,
                       const std::string& upload_id) {
  try {
    StorageSession session(transfer.location, {transfer.stop, nullptr});
    session.abort_multipart_upload(key, upload_id);
    logger().info("Gave up the earlier multipart upload of " + key + ": the file changed.");
  } catch (const std::exception& error) {
    logger().info("The earlier multipart upload of " + key +
                  " is left to the storage: " + common::describe_error(error));
  }
}

std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size) {
  return size == 0 ? 1 : (size + part_size - 1) / part_size;
}

// One run of `upload_build_files`: the plan of every file, then one method
// per step on the transfer's workers.
class BuildUpload {
 public:
  explicit BuildUpload(const BuildTransfer& transfer)
      : transfer_(transfer),
        part_size_(std::max<std::uint64_t>(transfer.settings.part_size, 1)),
        threshold_(std::max(transfer.settings.multipart_threshold, part_size_)) {}

  BuildUploadResult run() {
    for (const auto step :
         {&BuildUpload::plan, &BuildUpload::check_objects, &BuildUpload::list_parts,
          &BuildUpload::create, &BuildUpload::send, &BuildUpload::join}) {
      if (const R result = (this->*step)(); result != R::OK) {
        logger().error("Failed to upload the build's files (" + to_string(result) +
                       "): " + failure_);
        return {result, failure_, {}};
      }
    }
    BuildUploadResult done;
    done.stored.reserve(plans_.size());
    for (const auto& plan : plans_) {
      done.stored.push_back({plan.file->key, plan.file->size, plan.record.etag});
    }
    return done;
  }

 private:
  // What an earlier run recorded, against the files as they are now: a
  // changed file's records are dropped (and its multipart upload given up),
  // the rest is to be checked.
  R plan() {
    std::map<std::string, FileUploadRecord> previous;
    try {
      previous = transfer_.records->load(transfer_.build_id, transfer_.source);
    } catch (const std::exception& error) {
      failure_ = common::describe_error(error);
      return R::CHECK_PREVIOUS_UPLOAD_GET_PREV_RECORDS_FAILED;
    }
    plans_.reserve(transfer_.files.size());
    for (const auto& file : transfer_.files) {
      FilePlan plan;
      plan.file = &file;
      plan.key = transfer_.key_prefix + file.key;
      plan.multipart = file.size > threshold_;
      plan.part_etags.resize(plan.multipart ? part_count(file.size, part_size_) : 1);
      plan.record.key = file.key;
      plan.record.size = file.size;
      plan.record.modified = file.modified;
      if (auto it = previous.find(file.key); it != previous.end()) {
        const FileUploadRecord& old = it->second;
        const bool same_file = old.size == file.size && old.modified == file.modified &&
                               (old.upload_id.empty() != plan.multipart || old.done);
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
    return run_step(
        transfer_, TRANSFER, units.size(),
        [&](StorageSession& session, std::size_t i, std::string& buffer) {
          FilePlan& plan = plans_[units[i].plan];
          const SourceFile& file = *plan.file;
          if (!plan.multipart) {
            read_range(file, 0, file.size, buffer);
            check_unchanged(file);
            plan.record.etag =
                tried(transfer_, [&] { return session.put_object(plan.key, buffer); });
            plan.record.done = true;
            transfer_.records->store_done(transfer_.build_id, transfer_.source, plan.record);
            if (transfer_.observer.on_file_done) transfer_.observer.on_file_done(file);
            return;
          }
          const std::uint64_t offset = units[i].part * part_size_;
          const std::uint64_t length = std::min(part_size_, file.size - offset);
          read_range(file, offset, length, buffer);
          const int number = static_cast<int>(units[i].part + 1);
          const std::string etag = tried(transfer_, [&] {
            return session.upload_part(plan.key, plan.record.upload_id, number, buffer);
          });
          transfer_.records->store_part(transfer_.build_id, transfer_.source, file.key, number,
                                        etag);
          plan.part_etags[units[i].part] = etag;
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
          check_unchanged(*plan.file);
          std::vector<StoragePart> parts;
          for (std::size_t p = 0; p < plan.part_etags.size(); ++p) {
            parts.push_back({static_cast<int>(p + 1), plan.part_etags[p], 0});
          }
          const std::string etag = tried(transfer_, [&] {
            return session.complete_multipart_upload(plan.key, plan.record.upload_id, parts);
          });
          // S3 answers the multipart form; some servers the MD5 of the whole object.
          const bool multipart_form = etag.find('-') != std::string::npos;
          const std::string expected =
              multipart_form ? multipart_etag(plan.part_etags) : whole_file_md5(*plan.file);
          if (etag != expected) {
            throw StorageIntegrityError("joining the parts of " + plan.key + " gave ETag \"" +
                                        etag + "\", expected \"" + expected + "\"");
          }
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

  const BuildTransfer& transfer_;
  const std::uint64_t part_size_;
  const std::uint64_t threshold_;
  std::vector<FilePlan> plans_;
  std::vector<std::size_t> to_check_;  // done objects of an earlier run
  std::vector<std::size_t> to_list_;   // multipart uploads of an earlier run
  std::string failure_;
};

}  // namespace

BuildUploadResult upload_build_files(const BuildTransfer& transfer) {
  return BuildUpload(transfer).run();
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
    list.push_back({{"path", file.key}, {"size", file.size}, {"etag", file.etag}});
    total += file.size;
  }
  manifest["file_count"] = files.size();
  manifest["total_size"] = total;
  return manifest.dump(1);
}

}  // namespace zepra::uploader::storage
