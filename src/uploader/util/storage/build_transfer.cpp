#include "uploader/util/storage/build_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/log/logger.hpp"
#include "common/util/crypto/encoding.hpp"
#include "common/util/crypto/openssl_support.hpp"
#include "common/util/error.hpp"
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

// Runs `request` up to the attempt count while its failure is retryable.
template <typename Fn>
auto with_attempts(const BuildTransfer& transfer, Fn&& request) {
  for (int attempt = 1;; ++attempt) {
    try {
      return request();
    } catch (const StorageRequestError& error) {
      if (!error.retryable() || attempt >= std::max(1, transfer.settings.attempts)) throw;
      if (transfer.stop && transfer.stop->load()) throw StorageStopped("stopped");
      const double wait = 0.5 * (1 << std::min(attempt - 1, 5));
      logger().warning("Storage request failed, attempt " + std::to_string(attempt) + " of " +
                       std::to_string(transfer.settings.attempts) + ": " +
                       common::describe_error(error));
      if (transfer.settings.sleep) {
        transfer.settings.sleep(wait);
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      }
    }
  }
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
// session. The first failure stops the others and gives the step's result.
class WorkerPool {
 public:
  explicit WorkerPool(const BuildTransfer& transfer) : transfer_(transfer) {}

  template <typename Task>
  R run(const StepResults& step, std::size_t count, Task&& task, std::string* failure) {
    halt_ = false;
    next_ = 0;
    count_ = count;
    error_ = nullptr;
    const std::size_t workers = std::min<std::size_t>(
        count, static_cast<std::size_t>(std::max(1, transfer_.settings.concurrency)));
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] { work(task); });
    }
    for (auto& thread : threads) thread.join();
    if (!error_) return R::OK;
    const bool stopped = transfer_.stop && transfer_.stop->load();
    const R result = result_of(step, error_, stopped);
    if (failure) *failure = common::describe_error(error_);
    return result;
  }

 private:
  template <typename Task>
  void work(Task& task) {
    try {
      TransferHooks hooks{transfer_.stop, &halt_, transfer_.observer.on_bytes};
      StorageSession session(transfer_.location, hooks);
      std::string buffer;
      while (!halt_.load()) {
        if (transfer_.stop && transfer_.stop->load()) throw StorageStopped("stopped");
        const std::size_t index = next_.fetch_add(1);
        if (index >= count_) break;
        task(session, index, buffer);
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
      halt_ = true;
    }
  }

  const BuildTransfer& transfer_;
  std::size_t count_ = 0;
  std::atomic<bool> halt_{false};
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::exception_ptr error_;
};

template <typename Task>
R run_step(const BuildTransfer& transfer, const StepResults& step, std::size_t count, Task&& task,
           std::string* failure) {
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
    StorageSession session(transfer.location, {transfer.stop, nullptr, nullptr});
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

}  // namespace

UploaderResult upload_build_files(const BuildTransfer& transfer, std::vector<StoredFile>* stored,
                                  std::string* failure) {
  const auto& settings = transfer.settings;
  const std::uint64_t part_size = std::max<std::uint64_t>(settings.part_size, 1);
  const std::uint64_t threshold = std::max(settings.multipart_threshold, part_size);
  std::string reason;
  auto fail = [&](R result) {
    if (failure) *failure = reason;
    logger().error("Failed to upload the build's files (" + to_string(result) + "): " + reason);
    return result;
  };

  std::map<std::string, FileUploadRecord> previous;
  try {
    previous = transfer.records->load(transfer.build_id, transfer.source);
  } catch (const std::exception& error) {
    reason = common::describe_error(error);
    return fail(R::CHECK_PREVIOUS_UPLOAD_GET_PREV_RECORDS_FAILED);
  }

  std::vector<FilePlan> plans;
  plans.reserve(transfer.files.size());
  std::vector<std::size_t> to_check;  // done objects of an earlier run
  std::vector<std::size_t> to_list;   // multipart uploads of an earlier run
  for (const auto& file : transfer.files) {
    FilePlan plan;
    plan.file = &file;
    plan.key = transfer.key_prefix + file.key;
    plan.multipart = file.size > threshold;
    plan.part_etags.resize(plan.multipart ? part_count(file.size, part_size) : 1);
    plan.record.key = file.key;
    plan.record.size = file.size;
    plan.record.modified = file.modified;
    if (auto it = previous.find(file.key); it != previous.end()) {
      const FileUploadRecord& old = it->second;
      const bool same_file = old.size == file.size && old.modified == file.modified &&
                             (old.upload_id.empty() != plan.multipart || old.done);
      if (!same_file) {
        try {
          transfer.records->forget_file(transfer.build_id, transfer.source, file.key);
        } catch (const std::exception& error) {
          reason = common::describe_error(error);
          return fail(R::CHECK_PREVIOUS_UPLOAD_FAILED);
        }
        if (!old.upload_id.empty() && !old.done) {
          abandon_multipart(transfer, transfer.key_prefix + file.key, old.upload_id);
        }
      } else {
        plan.record = old;
        if (old.done) {
          to_check.push_back(plans.size());
        } else {
          for (const auto& [number, etag] : old.parts) {
            if (number >= 1 && static_cast<std::size_t>(number) <= plan.part_etags.size()) {
              plan.part_etags[static_cast<std::size_t>(number) - 1] = etag;
            }
          }
          to_list.push_back(plans.size());
        }
      }
    }
    plans.push_back(std::move(plan));
  }
  if (!previous.empty()) {
    logger().info(
        "Going on with an earlier upload of this build: " + std::to_string(to_check.size()) +
        " files stored, " + std::to_string(to_list.size()) + " multipart uploads begun.");
  }

  auto forget = [&](const FilePlan& plan) {
    transfer.records->forget_file(transfer.build_id, transfer.source, plan.file->key);
  };

  // Objects stored by an earlier run must still be there, as recorded.
  R result = run_step(
      transfer, CHECK_OBJECTS, to_check.size(),
      [&](StorageSession& session, std::size_t i, std::string&) {
        FilePlan& plan = plans[to_check[i]];
        const auto info = with_attempts(transfer, [&] { return session.head_object(plan.key); });
        if (!info || info->size != plan.file->size || info->etag != plan.record.etag) {
          forget(plan);
          throw StoredStateMismatch("the stored object " + plan.key +
                                    " differs from the upload records; it is sent anew next time");
        }
      },
      &reason);
  if (result != R::OK) return fail(result);

  // Parts of an earlier run, where the storage lists them.
  result = run_step(
      transfer, LIST_PARTS, to_list.size(),
      [&](StorageSession& session, std::size_t i, std::string&) {
        FilePlan& plan = plans[to_list[i]];
        const auto listed = with_attempts(
            transfer, [&] { return session.list_parts(plan.key, plan.record.upload_id); });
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
                                      " differs from the upload records; the file is sent anew "
                                      "next time");
          }
        }
      },
      &reason);
  if (result != R::OK) return fail(result);

  // New multipart uploads.
  std::vector<std::size_t> to_create;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].multipart && plans[i].record.upload_id.empty()) to_create.push_back(i);
  }
  result = run_step(
      transfer, CREATE, to_create.size(),
      [&](StorageSession& session, std::size_t i, std::string&) {
        FilePlan& plan = plans[to_create[i]];
        plan.record.upload_id =
            with_attempts(transfer, [&] { return session.create_multipart_upload(plan.key); });
        transfer.records->store_multipart(transfer.build_id, transfer.source, plan.record);
      },
      &reason);
  if (result != R::OK) return fail(result);

  // Every single object and part still to send, largest files first so that
  // the long transfers start early.
  struct Unit {
    std::size_t plan;
    std::size_t part;  // index; 0 for a single object
  };
  std::vector<Unit> units;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].record.done) continue;
    for (std::size_t p = 0; p < plans[i].part_etags.size(); ++p) {
      if (plans[i].part_etags[p].empty()) units.push_back({i, p});
    }
  }
  std::stable_sort(units.begin(), units.end(), [&](const Unit& a, const Unit& b) {
    return plans[a.plan].file->size > plans[b.plan].file->size;
  });
  result = run_step(
      transfer, TRANSFER, units.size(),
      [&](StorageSession& session, std::size_t i, std::string& buffer) {
        FilePlan& plan = plans[units[i].plan];
        const SourceFile& file = *plan.file;
        if (!plan.multipart) {
          read_range(file, 0, file.size, buffer);
          check_unchanged(file);
          plan.record.etag =
              with_attempts(transfer, [&] { return session.put_object(plan.key, buffer); });
          plan.record.done = true;
          transfer.records->store_done(transfer.build_id, transfer.source, plan.record);
          if (transfer.observer.on_file_done) transfer.observer.on_file_done(file);
          return;
        }
        const std::uint64_t offset = units[i].part * part_size;
        const std::uint64_t length = std::min(part_size, file.size - offset);
        read_range(file, offset, length, buffer);
        const int number = static_cast<int>(units[i].part + 1);
        const std::string etag = with_attempts(transfer, [&] {
          return session.upload_part(plan.key, plan.record.upload_id, number, buffer);
        });
        transfer.records->store_part(transfer.build_id, transfer.source, file.key, number, etag);
        plan.part_etags[units[i].part] = etag;
      },
      &reason);
  if (result != R::OK) return fail(result);

  // Join the parts of each multipart file.
  std::vector<std::size_t> to_complete;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].multipart && !plans[i].record.done) to_complete.push_back(i);
  }
  result = run_step(
      transfer, COMPLETE, to_complete.size(),
      [&](StorageSession& session, std::size_t i, std::string&) {
        FilePlan& plan = plans[to_complete[i]];
        check_unchanged(*plan.file);
        std::vector<StoragePart> parts;
        for (std::size_t p = 0; p < plan.part_etags.size(); ++p) {
          parts.push_back({static_cast<int>(p + 1), plan.part_etags[p], 0});
        }
        const std::string etag = with_attempts(transfer, [&] {
          return session.complete_multipart_upload(plan.key, plan.record.upload_id, parts);
        });
        // S3 answers the multipart form; some servers the MD5 of the whole object.
        const bool multipart_form = etag.find('-') != std::string::npos;
        const std::string expected =
            multipart_form ? multipart_etag(plan.part_etags) : whole_file_md5(*plan.file);
        if (etag != expected) {
          throw StorageIntegrityError("joining the parts of " + plan.key + " gave ETag \"" + etag +
                                      "\", expected \"" + expected + "\"");
        }
        plan.record.etag = etag;
        plan.record.done = true;
        transfer.records->store_done(transfer.build_id, transfer.source, plan.record);
        if (transfer.observer.on_file_done) transfer.observer.on_file_done(*plan.file);
      },
      &reason);
  if (result != R::OK) return fail(result);

  if (stored) {
    stored->clear();
    for (const auto& plan : plans) {
      stored->push_back({plan.file->key, plan.file->size, plan.record.etag});
    }
  }
  return R::OK;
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
