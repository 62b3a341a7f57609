/*
 * Creates folders and files, replaces a file's content as a whole, and checks whether a file's
 * access list lets broad groups read it. A replacement is written to a new file beside the target,
 * flushed, closed and then moved over the target, so a failure before the move leaves the old
 * content in place. The access check answers false when the list cannot be read.
 */
#include "platform/private_files.hpp"

#include <random>
#include <string>
#include <system_error>

#include "platform/os_handle.hpp"
#include "platform/win32/no_follow.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

[[noreturn]] void throw_last_error(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                          what + " " + win32::to_utf8(path.wstring()));
}

}  // namespace

void create_private_directories(const std::filesystem::path& path) {
  // New folders take the ACLs their parent passes on.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    throw std::system_error(ec, "cannot create folder " + win32::to_utf8(path.wstring()));
  }
}

// OPEN_ALWAYS makes the file when it is missing and keeps the content of one that exists.
void create_private_file(const std::filesystem::path& path) {
  (void)win32::open_no_follow(path, GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
}

void replace_private_file(const std::filesystem::path& path, std::string_view content,
                          bool native_line_breaks) {
  std::string bytes;
  if (native_line_breaks) {
    bytes.reserve(content.size() + content.size() / 16);
    for (const char c : content) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    // From here `content` views `bytes`, which therefore has to outlive the write loop. "a\nb" has
    // become the four bytes "a\r\nb".
    content = bytes;
  }
  std::random_device random;
  std::filesystem::path staged = path;
  // The staged name stays in the target's folder, so the final move is a rename there and not a
  // copy from elsewhere.
  staged += L".new-" + std::to_wstring(random() & 0xFFFFFFu);
  // CREATE_NEW fails when the name is taken, so a clash of random numbers never overwrites a file.
  // Share mode 0 keeps others from opening the staged file while it is being written.
  HANDLE file = ::CreateFileW(staged.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error("cannot create", staged);
  OsHandle handle(reinterpret_cast<std::intptr_t>(file));
  const auto fail = [&](const std::string& what) {
    // Saved first, because closing and deleting may change the thread's last error, which
    // throw_last_error reads.
    const DWORD error = ::GetLastError();
    handle.close();
    ::DeleteFileW(staged.wstring().c_str());
    ::SetLastError(error);
    throw_last_error(what, path);
  };
  while (!content.empty()) {
    const DWORD piece =
        content.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!::WriteFile(file, content.data(), piece, &written, nullptr) || written == 0) {
      fail("cannot write");
    }
    content.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file)) fail("cannot write");
  // The staged file was opened without sharing, so it cannot be moved while this handle is open.
  // If the move fails, the close inside `fail` finds -1 and does nothing.
  handle.close();
  if (!::MoveFileExW(staged.wstring().c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("cannot replace");
  }
}

bool readable_by_others(const std::filesystem::path& path) noexcept {
  // Points into `descriptor`, so it is valid only until that is freed.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // No DACL at all grants everyone everything.
  bool readable = dacl == nullptr;
  constexpr DWORD READ_RIGHTS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  const WELL_KNOWN_SID_TYPE others[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid};
  for (DWORD i = 0; dacl && !readable && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // An inherit-only entry applies to children of the object and grants nothing on the object
    // itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & READ_RIGHTS) == 0) continue;
    for (const WELL_KNOWN_SID_TYPE type : others) {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD size = sizeof sid;
      if (::CreateWellKnownSid(type, nullptr, sid, &size) &&
          ::EqualSid(sid, reinterpret_cast<PSID>(&allowed->SidStart))) {
        readable = true;
        break;
      }
    }
  }
  ::LocalFree(descriptor);
  return readable;
}

}  // namespace zepra::platform
