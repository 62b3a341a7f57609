// The child program of the platform tests, built for the platform under test
// (natively, and cross-built for Windows). It reports what it received so that
// a test can compare it with what was sent:
//   argv ARGS...       each argument as the system split the command line
//                      (on Windows CommandLineToArgvW of GetCommandLineW)
//   main-args ARGS...  each argument as platform::main_arguments gives it
//   exit CODE          ends with CODE (a whole 32-bit exit code on Windows)
//   env NAME           the variable's value, or "<unset>"
//   cwd                the working directory
//   exe                platform::executable_path()
//   cat                standard input to standard output
//   stderr TEXT        TEXT on standard error
//   try-lock PATH      tries an exclusive lock on PATH without waiting:
//                      0 locked (then released), 1 held by someone else
//   wait-lock PATH MARK [MS]
//                      creates the file MARK, then waits for the lock on PATH
//                      (at most MS milliseconds, default a minute): 0 locked,
//                      4 still held by someone else
//   colours            whether platform::enable_console_colours() says yes
//   shared-memory NAME SIZE OFFSET VALUE
//                      opens or creates the shared memory region NAME of SIZE
//                      bytes, writes "<created> <size> <byte at OFFSET>" and then
//                      stores VALUE (0-255) at OFFSET
//   raise-interrupt    (Windows) sends Ctrl+C to every process of its console,
//                      then waits for it; exits 5 when it is still alive after
//                      ten seconds
//   guard-interrupt    (Windows) opens a console of its own and, under an
//                      InterruptGuard, runs itself with raise-interrupt; writes
//                      "<exit code of that child> <interrupt_received()>"
//   channel NAME MARK TEXT...
//                      writes each TEXT and a line break into the line channel
//                      that the variable NAME names, waiting after the first
//                      one until the file MARK exists (unless MARK is "-");
//                      writes "<value of NAME afterwards>"; exits 3 without a
//                      channel
//   to-error MODE ARGS...
//                      runs itself with MODE ARGS... and output_to_error, and
//                      ends with that child's exit code
//   channel-bytes NAME COUNT
//                      writes COUNT bytes "x" and no line break into the channel
// Texts are UTF-8; arguments are written one per line as hexadecimal bytes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child_channel.hpp"
#include "platform/console.hpp"
#include "platform/file_lock.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "platform/shared_memory.hpp"

#if defined(_WIN32)
// clang-format off
#include "platform/win32/wincompat.hpp"
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}
#endif

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void print_hex_lines(const std::vector<std::string>& items) {
  static const char digits[] = "0123456789abcdef";
  for (const std::string& item : items) {
    std::string line;
    for (unsigned char c : item) {
      line += digits[c >> 4];
      line += digits[c & 15];
    }
    std::cout << line << '\n';
  }
}

// The arguments as the operating system split them.
std::vector<std::string> system_arguments(int argc, char** argv) {
  std::vector<std::string> out;
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* items = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 0; i < count; ++i) out.push_back(utf8(items[i]));
  ::LocalFree(items);
#else
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

std::string env_value(const std::string& name) {
#if defined(_WIN32)
  const std::wstring key = wide(name);
  const DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) return "<unset>";
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(key.c_str(), value.data(), size));
  return utf8(value);
#else
  const char* value = std::getenv(name.c_str());
  return value ? value : "<unset>";
#endif
}

int try_lock(const std::string& path) {
#if defined(_WIN32)
  HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  OVERLAPPED whole{};
  const bool locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                   MAXDWORD, MAXDWORD, &whole) != 0;
  ::CloseHandle(file);
  return locked ? 0 : 1;
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked ? 0 : 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const std::vector<std::string> args = system_arguments(argc, argv);
  if (args.size() < 2) {
    std::cerr << "usage: platform_test_child MODE [ARGS...]\n";
    return 2;
  }
  const std::string& mode = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (mode == "argv") {
    print_hex_lines(rest);
  } else if (mode == "main-args") {
    const auto all = zepra::platform::main_arguments(argc, argv);
    print_hex_lines(std::vector<std::string>(all.begin() + (all.size() < 2 ? 0 : 2), all.end()));
  } else if (mode == "exit" && rest.size() == 1) {
    const auto code = static_cast<std::uint32_t>(std::stoul(rest[0]));
#if defined(_WIN32)
    std::cout.flush();
    ::ExitProcess(code);
#else
    return static_cast<int>(code);
#endif
  } else if (mode == "env" && rest.size() == 1) {
    std::cout << env_value(rest[0]);
  } else if (mode == "cwd") {
    std::cout << path_text(std::filesystem::current_path());
  } else if (mode == "exe") {
    std::cout << path_text(zepra::platform::executable_path());
  } else if (mode == "cat") {
    std::cout << std::cin.rdbuf();
  } else if (mode == "stderr" && rest.size() == 1) {
    std::cerr << rest[0];
  } else if (mode == "try-lock" && rest.size() == 1) {
    return try_lock(rest[0]);
#if defined(_WIN32)
  } else if (mode == "raise-interrupt") {
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 6;
    ::Sleep(10000);
    return 5;
  } else if (mode == "guard-interrupt") {
    // A console of its own: the test program's output stays where it is, and
    // the events reach only this process and its child.
    ::FreeConsole();
    if (!::AllocConsole()) return 6;
    zepra::platform::clear_interrupt();
    zepra::platform::InterruptGuard guard;
    const auto self = path_text(zepra::platform::executable_path());
    const auto result = zepra::platform::run_process({self, "raise-interrupt"});
    // The system runs the handler on a thread of its own, which may come
    // after the child's end.
    for (int i = 0; i < 500 && !zepra::platform::interrupt_received(); ++i) ::Sleep(10);
    std::cout << "[" << static_cast<std::uint32_t>(result.exit_code) << ' '
              << zepra::platform::interrupt_received() << "]" << std::flush;
#endif
  } else if (mode == "shared-memory" && rest.size() == 4) {
    auto region = zepra::platform::SharedMemoryRegion::open_or_create(rest[0], std::stoul(rest[1]));
    const std::size_t offset = std::stoul(rest[2]);
    if (offset >= region.size()) return 3;
    std::cout << region.created() << ' ' << region.size() << ' '
              << std::to_integer<int>(region.data()[offset]);
    region.data()[offset] = static_cast<std::byte>(std::stoi(rest[3]));
  } else if (mode == "wait-lock" && (rest.size() == 2 || rest.size() == 3)) {
    std::ofstream(std::filesystem::path(std::u8string(rest[1].begin(), rest[1].end())));
    const std::chrono::milliseconds timeout(rest.size() == 3 ? std::stol(rest[2]) : 60'000);
    try {
      const auto lock = zepra::platform::FileLock::acquire(
          std::filesystem::path(std::u8string(rest[0].begin(), rest[0].end())), timeout);
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::timed_out) throw;
      std::cout << error.what();
      return 4;
    }
  } else if (mode == "channel" && rest.size() >= 2) {
    auto channel = zepra::platform::ChannelWriter::from_environment(rest[0]);
    if (!channel) return 3;
    for (std::size_t i = 2; i < rest.size(); ++i) {
      if (channel->write_all(rest[i] + "\n")) return 4;
      if (i == 2 && rest[1] != "-") {
        const std::filesystem::path mark(std::u8string(rest[1].begin(), rest[1].end()));
        for (int wait = 0; wait < 6000 && !std::filesystem::exists(mark); ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    std::cout << env_value(rest[0]);
  } else if (mode == "to-error" && !rest.empty()) {
    std::vector<std::string> again = {path_text(zepra::platform::executable_path())};
    again.insert(again.end(), rest.begin(), rest.end());
    std::cout << "parent's own output" << std::flush;
    return zepra::platform::run_process(again, {.output_to_error = true}).exit_code;
  } else if (mode == "channel-bytes" && rest.size() == 2) {
    auto channel = zepra::platform::ChannelWriter::from_environment(rest[0]);
    if (!channel) return 3;
    if (channel->write_all(std::string(std::stoul(rest[1]), 'x'))) return 4;
  } else if (mode == "colours") {
    std::cout << (zepra::platform::enable_console_colours() ? "yes" : "no");
  } else {
    std::cerr << "platform_test_child: unknown mode " << mode << '\n';
    return 2;
  }
  return 0;
}
