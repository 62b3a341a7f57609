#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace zepra::platform {

// A program file held open from the moment it is checked until it is started,
// so that the process started is exactly the bytes that were read and checked.
//
// POSIX (Linux): the file's bytes are copied once into a sealed anonymous memory
// file; `read` and `run` both use that copy, so a later change to the file on
// disk reaches neither. Elsewhere on POSIX the opened descriptor itself is read
// and executed (fexecve). Windows: the file stays open without write or delete
// sharing until the process has been created, so nobody can change or replace
// it in between.
//
// Move-only; the handle is released on destruction.
class ExecutableImage {
 public:
  // Opens `path`, which must name a regular file. Fails with std::system_error
  // when it cannot be opened or is not a regular file.
  static ExecutableImage open(const std::filesystem::path& path);

  ExecutableImage(ExecutableImage&& other) noexcept;
  ExecutableImage& operator=(ExecutableImage&& other) noexcept;
  ExecutableImage(const ExecutableImage&) = delete;
  ExecutableImage& operator=(const ExecutableImage&) = delete;
  ~ExecutableImage();

  const std::filesystem::path& path() const noexcept { return path_; }

  // Hands the held bytes, from the start, to `sink` in chunks. Fails with
  // std::system_error on a read error.
  void read(const std::function<void(std::string_view chunk)>& sink) const;

  // The held bytes as one string.
  std::string read_all() const;

  // Hands all held bytes at once to `consumer`, mapped into memory without a
  // copy (read into memory where the system cannot map them). The view is
  // valid only during the call. Fails with std::system_error on a read error.
  void view(const std::function<void(std::string_view bytes)>& consumer) const;

  // Starts the held program, without a shell, with `argv` as its argument list
  // (`argv[0]` is what the program sees as its own name, normally `path()`),
  // and waits for it to end, like `run_process`. The program must be a binary
  // executable, not a script. Fails with std::system_error when it cannot be
  // started. On Windows the file is let go once the program has started (its
  // running image keeps it from being written; it may move its own file aside),
  // so the image holds nothing afterwards and a second run fails; open the
  // file again to start it again.
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {}) const;

 private:
  ExecutableImage(std::filesystem::path path, std::intptr_t handle)
      : path_(std::move(path)), handle_(handle) {}
  void reset() const noexcept;

  std::filesystem::path path_;
  // A file descriptor (POSIX) or a HANDLE (Windows); -1 when empty.
  // Mutable: a run on Windows lets the file go (see `run`).
  mutable std::intptr_t handle_ = -1;
};

// Whether a held image keeps the folders above its file from being renamed
// and starts the file by its path (Windows): a holder lets go before it moves
// such a folder and opens the file again at its new place.
#if defined(_WIN32)
inline constexpr bool HELD_IMAGE_PINS_ITS_FOLDER = true;
#else
inline constexpr bool HELD_IMAGE_PINS_ITS_FOLDER = false;
#endif

}  // namespace zepra::platform
