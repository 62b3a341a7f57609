#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "uploader/core/uploader_result.hpp"
#include "uploader/util/storage/build_manifest.hpp"
#include "uploader/util/storage/s3_client.hpp"
#include "uploader/util/storage/source_tree.hpp"
#include "uploader/util/storage/storage_retry.hpp"
#include "uploader/util/storage/upload_records.hpp"

namespace zepra::uploader::storage {

// S3's bounds: the largest object, the largest single PUT and part, and the
// most parts of one multipart upload.
constexpr std::uint64_t MAX_OBJECT_SIZE = 5ull << 40;  // 5 TiB
constexpr std::uint64_t MAX_PART_SIZE = 5ull << 30;    // 5 GiB
constexpr std::uint64_t MAX_PARTS = 10000;

// The part size for a file of `file_size` bytes: the configured one, or the
// smallest multiple of it with which the file needs no more than MAX_PARTS
// parts. Up to MAX_OBJECT_SIZE the result is at most MAX_PART_SIZE for every
// configured size up to 512 MiB (TransferSettings' bound); larger files are
// refused when the source directory is read.
std::uint64_t choose_part_size(std::uint64_t file_size, std::uint64_t configured);

struct TransferSettings {
  // Files larger than this go as multipart uploads (at most MAX_PART_SIZE).
  std::uint64_t multipart_threshold = 16ull * 1024 * 1024;
  // Size of every part but the last (S3 takes 5 MiB to 5 GiB), unless the
  // file needs larger parts (`choose_part_size`).
  std::uint64_t part_size = 8ull * 1024 * 1024;
  // Transfers at once (one connection each).
  int concurrency = 8;
  // Attempts of one request and the waits between them, when the failure is
  // retryable.
  StorageRetry retry;
};

// What an upload is about to do once it knows what it can reuse.
struct TransferPlan {
  std::size_t files = 0;  // of the build
  std::uint64_t bytes = 0;
  // Stored by an earlier run of this build already.
  std::size_t files_stored = 0;
  std::uint64_t bytes_stored = 0;
  // To be copied in the storage from the previous build: whole files, and
  // the unchanged parts of changed ones.
  std::size_t files_reused = 0;
  std::size_t parts_reused = 0;
  std::uint64_t bytes_reused = 0;
  // To be sent.
  std::uint64_t bytes_to_send = 0;
};

// Progress of the transfers, called from the transfer threads.
struct TransferObserver {
  // Bytes of objects and parts sent.
  std::function<void(std::uint64_t bytes)> on_bytes;
  // Bytes that the storage copied from the previous build.
  std::function<void(std::uint64_t bytes)> on_copied;
  std::function<void(const SourceFile& file)> on_file_done;
  // Once, before the first object or part is sent or copied.
  std::function<void(const TransferPlan& plan)> on_plan;
};

// What was stored for one file: its manifest entry.
using StoredFile = ManifestFile;

// The previous finished build of the game, whose objects a new build copies
// where its files did not change: the build id (its objects are
// "<build id>/<path>") and its manifest. Files of the manifest without
// digests (format 1) are never reused.
struct PreviousBuild {
  std::string build_id;
  BuildManifest manifest;
};

// One build's files on their way into the storage.
struct BuildTransfer {
  StorageLocation location;
  std::string build_id;
  // The source directory as recorded (UTF-8, absolute).
  std::string source;
  // Put in front of every file's key ("<build id>/").
  std::string key_prefix;
  std::vector<SourceFile> files;
  UploadRecords* records = nullptr;
  // Whether an earlier run worked on this build (it is being continued): its
  // objects and multipart uploads under the prefix are then made to match
  // the files as they are now.
  bool continued = false;
  TransferSettings settings;
  TransferObserver observer;
  // The build to copy unchanged files and parts from, or null for a full
  // upload.
  const PreviousBuild* previous = nullptr;
  // Requested from outside to stop (Ctrl+C): the transfers end, requests
  // under way are aborted, what is complete stays recorded, and the result is
  // STOPPED.
  std::stop_token stop;
};

// What `upload_build_files` did.
struct BuildUploadResult {
  UploaderResult result = UploaderResult::OK;
  // Why it failed ("<kind>: <text>"); empty after OK.
  std::string failure;
  // Every file of the build with what the storage confirmed, in key order;
  // empty unless the result is OK.
  std::vector<StoredFile> stored;
};

// Uploads every file of the build that is not already stored, going on from
// the records of an earlier run: records of files that changed since are
// dropped; stored objects and parts are checked against the storage (object
// size and ETag, the part listing where the storage offers one), and a
// difference gives UPLOAD_FILES_AND_PARTS_FAILED_PARTS_MISMATCH after the
// file's records were dropped so that the next run sends it anew.
//
// A continued build ends holding exactly the files of `files`: what the
// records (or, where the storage lets the credentials list, the listing of
// the prefix) hold under the prefix for a file that is gone is deleted, and
// every unfinished multipart upload under the prefix that the records do not
// go on with is aborted.
//
// Each file is opened for its transfer without following links and must be
// the file that the source directory held (`open_source_file`); its bytes
// are read and hashed through that one handle, each byte once as it is read
// to be sent (the MD5 of each object or part, which goes as Content-MD5 and
// must be the ETag confirmed; the SHA-256 of each part and of the whole
// file, for the manifest). Every confirmed part and object is recorded at
// once. A joined object is checked by its parts' confirmed ETags and the
// join's ETag and size, not read again. A file whose size or time changes
// while it is sent fails the upload instead of leaving a torn copy.
//
// With a `previous` build, files that could be reused are read and hashed
// first (SHA-256 of each part and of the whole): a file whose size and
// SHA-256 equal a file of the previous build is copied in the storage
// (CopyObject up to 5 GiB, UploadPartCopy of ranges above), under its own
// path; a changed multipart file copies each part whose offset, length and
// SHA-256 equal a part of the previous build's file of the same path and
// part size, and sends the others. Copies are checked by their ETags
// against the previous manifest's MD5s; a copy whose source is gone or
// differs is sent instead. Parts are not copied from keys with "%"
// (`part_copy_allowed`): those bytes are sent.
//
// Gives OK and the stored files, or the result of the first failing step
// with its reason: 2002 a file replaced since the source directory was read;
// 2601 records unreadable; 3000 block clean-up of a continued build; 2700
// block part listing; 2800 block object checks; 3100 block multipart
// creation; 3200 block transfers; 3300 block joining the parts; STOPPED when
// `stop` was requested. The steps are tried requests on the transfer's pool
// of sessions, each request with `settings.retry`.
BuildUploadResult upload_build_files(const BuildTransfer& transfer);

// Aborts the unfinished multipart uploads of a build that is restarted or
// finished: those of `recorded` (keys relative to the source directory) and,
// where the storage lets the credentials list, every one under `key_prefix`.
// Gives how many were aborted; throws StorageError when a request fails
// after its attempts.
std::size_t abort_unfinished_uploads(const StorageLocation& location, const std::string& key_prefix,
                                     const std::vector<RecordedUpload>& recorded,
                                     const StorageRetry& retry, const std::stop_token& stop);

// The build's manifest (format 2, `write_manifest`): the stored files with
// their digests, as JSON text.
std::string build_manifest(const std::string& build_id, const TransferSettings& settings,
                           const std::vector<StoredFile>& files);

}  // namespace zepra::uploader::storage
