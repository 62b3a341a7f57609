#include "platform/process.hpp"

#include <map>
#include <system_error>
#include <thread>

#include "platform/win32/process_detail.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const noexcept { return handle_; }
  void reset() noexcept {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

struct Pipe {
  Handle read;
  Handle write;
};

// A pipe whose `inheritable_end` ("read" or "write") the child inherits.
Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &attributes, 0)) throw_last_error("CreatePipe");
  Pipe pipe{Handle(r), Handle(w)};
  ::SetHandleInformation(child_reads ? pipe.write.get() : pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// Windows treats variable names without regard to letter case: "Path" and
// "PATH" are one variable, and the block is sorted that way.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const noexcept {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

std::wstring environment_block(const ProcessOptions& options) {
  std::map<std::wstring, std::wstring, NameLess> env;
  LPWCH strings = ::GetEnvironmentStringsW();
  for (LPWCH p = strings; p && *p; p += wcslen(p) + 1) {
    std::wstring item(p);
    const auto eq = item.find(L'=', 1);
    if (eq != std::wstring::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  if (strings) ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : options.environment) {
    if (value) {
      // Replaces a differently cased name too, under the name given.
      env.erase(win32::to_wide(name));
      env[win32::to_wide(name)] = win32::to_wide(*value);
    } else {
      env.erase(win32::to_wide(name));
    }
  }
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += name + L"=" + value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

void drain(HANDLE handle, std::string* sink) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) sink->append(buffer, n);
}

}  // namespace

namespace win32_detail {

ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options,
                  const std::filesystem::path* application) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  Pipe in, out, err;
  const bool redirect = options.input.has_value() || options.capture_output;
  if (redirect) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  if (options.input) {
    in = make_pipe(true);
    startup.hStdInput = in.read.get();
  }
  if (options.capture_output) {
    out = make_pipe(false);
    err = make_pipe(false);
    startup.hStdOutput = out.write.get();
    startup.hStdError = err.write.get();
  }

  std::wstring command_line = win32::to_wide(build_windows_command_line(argv));
  std::wstring env = environment_block(options);
  std::wstring cwd = options.working_directory ? options.working_directory->wstring() : L"";
  PROCESS_INFORMATION info{};
  const std::wstring application_name = application ? application->wstring() : L"";
  if (!::CreateProcessW(application ? application_name.c_str() : nullptr, command_line.data(),
                        nullptr, nullptr, redirect ? TRUE : FALSE, CREATE_UNICODE_ENVIRONMENT,
                        env.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
    throw_last_error("cannot start " + argv[0]);
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ProcessResult result;
  std::thread out_reader, err_reader;
  if (options.capture_output) {
    out_reader = std::thread(drain, out.read.get(), &result.standard_output);
    err_reader = std::thread(drain, err.read.get(), &result.standard_error);
  }
  if (options.input) {
    DWORD written = 0;
    ::WriteFile(in.write.get(), options.input->data(), static_cast<DWORD>(options.input->size()),
                &written, nullptr);
    in.write.reset();
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  note_child_end(code);
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace win32_detail

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return win32_detail::run(argv, options, nullptr);
}

}  // namespace zepra::platform
