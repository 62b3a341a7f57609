#include "uploader/util/updater/updater_install.hpp"

#include <optional>
#include <system_error>

#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/executable_image.hpp"
#include "platform/private_files.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::updater {
namespace {

namespace fs = std::filesystem;

fs::path utf8_name(std::string_view name) { return common::path_from_utf8(std::string(name)); }

[[noreturn]] void throw_os_error(const std::string& what, const fs::path& path,
                                 const std::error_code& ec) {
  throw common::OSError(what + " " + common::path_to_utf8(path) + ": " + ec.message());
}

// A path that does not exist is no error for `remove_all`, so a first install without leftovers
// passes.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw_os_error("cannot remove", path, ec);
}

// Opens the image once, checks it and returns that same object, so the caller goes on with exactly
// what was verified. A `system_error` while opening, whatever its cause, becomes FileNotFoundError
// with the system's message kept.
platform::ExecutableImage verify_executable(const fs::path& executable,
                                            std::string_view public_key) {
  platform::ExecutableImage image = [&] {
    try {
      return platform::ExecutableImage::open(executable);
    } catch (const std::system_error& error) {
      throw common::FileNotFoundError("cannot open " + common::path_to_utf8(executable) + ": " +
                                      error.code().message());
    }
  }();
  verify_updater_image(image, executable.parent_path() / UPDATER_SIGNATURE_FILE_NAME, public_key);
  return image;
}

// Removes the staging folder when the install does not get through.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  // Runs after a successful install too: the updater folder has been renamed away by then, and
  // what is left in staging goes here. The error is dropped because a destructor must not throw.
  ~StagingGuard() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  fs::path path_;
};

}  // namespace

std::vector<std::string> remove_install_leftovers(const fs::path& directory,
                                                  const fs::path& package) {
  std::vector<std::string> removed;
  for (const fs::path& path : {directory / UPDATER_STAGING_DIRECTORY_NAME,
                               directory / UPDATER_REPLACED_DIRECTORY_NAME, package}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    if (fs::remove_all(path, ec) > 0 && !ec) {
      removed.push_back(common::path_to_utf8(path.filename()));
    }
  }
  return removed;
}

UpdaterInstallReport install_updater_package(const fs::path& package, const fs::path& directory,
                                             std::string_view updater_folder,
                                             std::string_view updater_executable,
                                             std::string_view public_key,
                                             const ExtractLimits& limits,
                                             const PackageExtractor& extract) {
  const fs::path staging = directory / UPDATER_STAGING_DIRECTORY_NAME;
  const fs::path replaced = directory / UPDATER_REPLACED_DIRECTORY_NAME;
  const fs::path target = directory / utf8_name(updater_folder);
  remove_tree(staging);
  remove_tree(replaced);
  std::error_code ec;
  try {
    // Private while it is filled; what the package holds keeps its modes.
    platform::create_private_directories(staging);
  } catch (const std::system_error& error) {
    throw_os_error("cannot create", staging, error.code());
  }
  const StagingGuard guard(staging);

  UpdaterInstallReport report;
  report.ignored = extract(package, staging, limits).skipped;
  for (const auto& entry : fs::directory_iterator(staging)) {
    if (entry.path().filename() != utf8_name(updater_folder)) {
      report.ignored.push_back(common::path_to_utf8(entry.path().filename()));
    }
  }
  const fs::path staged = staging / utf8_name(updater_folder);
  std::optional<platform::ExecutableImage> checked =
      verify_executable(staged / utf8_name(updater_executable), public_key);
  // Windows: the held file would keep the folder in place, and its start
  // would name the staging folder. It is checked again once moved.
  if (platform::HELD_IMAGE_PINS_ITS_FOLDER) checked.reset();

  // A folder cannot be renamed over a folder that holds files: the present one
  // steps aside first. Should the process end between the two renames, no
  // updater is present and the next run installs again.
  const bool present = fs::exists(fs::symlink_status(target, ec));
  if (present) {
    fs::rename(target, replaced, ec);
    if (ec) throw_os_error("cannot move aside", target, ec);
  }
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code ignored;
    if (present) fs::rename(replaced, target, ignored);
    throw_os_error("cannot move into place", staged, ec);
  }
  if (present) fs::remove_all(replaced, ec);  // leftovers go with the next install
  // The checked bytes are now those of the installed updater: its start needs
  // no second pass over them (but where the image had to be let go).
  const fs::path installed = target / utf8_name(updater_executable);
  keep_verified_image(installed,
                      checked ? std::move(*checked) : verify_executable(installed, public_key),
                      public_key);
  return report;
}

std::string check_installed_updater(const fs::path& directory, std::string_view updater_folder,
                                    std::string_view updater_executable,
                                    std::string_view public_key) {
  try {
    const fs::path executable =
        directory / utf8_name(updater_folder) / utf8_name(updater_executable);
    // The check finishes before `keep_verified_image` is entered, so a failed one leaves the kept
    // image as it was.
    keep_verified_image(executable, verify_executable(executable, public_key), public_key);
    return {};
  } catch (...) {
    return common::describe_current_exception();
  }
}

}  // namespace zepra::uploader::updater
