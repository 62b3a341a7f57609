/*
 * Starts a child process, connects its standard streams and an optional extra channel through
 * pipes, and returns its exit code with the captured output. The handles meant for the child are
 * made first and put on an inheritance list, and the channel's handle number travels in an
 * environment variable. Once the child exists, the parent closes its copies of the child's ends,
 * collects output on two threads, and handles input and channel lines on the calling thread. Then
 * it waits for the child and joins the readers.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/child_channel.hpp"
#include "platform/win32/process_detail.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Sole owner of a kernel handle, closed on destruction. Null and INVALID_HANDLE_VALUE both count
// as empty. The declared move operations rule out copying, so no handle is closed twice.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    // Without this test a self-move would close the handle and lose it.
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
  // Both ends start inheritable, and the flag is then taken off the end the parent keeps. A child
  // that inherited the write end of its own input pipe would hold it open and never see the input
  // end.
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
    // The last argument, TRUE, ignores case. Names for which neither is less than the other are
    // one key in the map.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// Layers three sources, later ones winning: this process's variables, the caller's changes, then
// the channel variable. The result has the form "A=1\0B=2\0\0".
std::wstring environment_block(const ProcessOptions& options, HANDLE channel) {
  std::map<std::wstring, std::wstring, NameLess> env;
  LPWCH strings = ::GetEnvironmentStringsW();
  for (LPWCH p = strings; p && *p; p += wcslen(p) + 1) {
    std::wstring item(p);
    // The search starts at index 1 because Windows keeps hidden entries such as "=C:=C:\dir",
    // whose names begin with an equals sign. This one splits into "=C:" and "C:\dir".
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
      // A name given without a value removes the variable from the child's environment.
      env.erase(win32::to_wide(name));
    }
  }
  if (options.channel) {
    const std::wstring name = win32::to_wide(options.channel->variable);
    env.erase(name);
    // An inherited handle has the same value in the child, so the decimal number is enough for the
    // child to use it.
    env[name] = std::to_wstring(reinterpret_cast<std::uintptr_t>(channel));
  }
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += name + L"=" + value;
    block.push_back(L'\0');
  }
  // An extra null ends the block; the one before it ends the last variable.
  block.push_back(L'\0');
  return block;
}

// An inheritable duplicate of one of this process's standard handles, for a
// child that gets it beside a redirected stream; empty when there is none.
Handle inheritable_copy(HANDLE source) {
  if (!source || source == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

// The handles a child inherits, and nothing else (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
// Without the list every inheritable handle of this process reaches the child:
// pipe ends that another thread has just made for its own child too, whose
// reader then waits for this child's end as well.
class InheritList {
 public:
  // Keeps each usable handle once. When none is left, `list_` stays null and `run` starts the
  // child without inheritance.
  explicit InheritList(const std::vector<HANDLE>& handles) {
    for (HANDLE handle : handles) {
      if (handle && handle != INVALID_HANDLE_VALUE &&
          std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        handles_.push_back(handle);
      }
    }
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // The call above only reports the size needed. Pointer-sized elements keep the storage
    // aligned, and the extra one covers the rounding down: 48 bytes with 8-byte pointers give 7
    // elements, or 56 bytes.
    storage_.resize(size / sizeof(void*) + 1);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      throw_last_error("InitializeProcThreadAttributeList");
    }
    // The attribute list refers to the array in `handles_` and does not copy it, so the vector
    // must stay unchanged until the list is deleted.
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      // A constructor that throws gets no destructor call, so the list is deleted here, with the
      // error saved beforehand.
      const DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list);
      throw std::system_error(static_cast<int>(error), std::system_category(),
                              "UpdateProcThreadAttribute");
    }
    list_ = list;
  }
  ~InheritList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  // Null when the child inherits nothing.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<void*> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Ends when ReadFile fails, which for a pipe happens once the last write end is closed. Each
// reader thread has a sink of its own, so no lock is needed.
void drain(HANDLE handle, std::string* sink) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) sink->append(buffer, n);
}

// Hands the channel's lines to `lines` until every writer has closed it.
void read_lines(HANDLE handle, LineSplitter& lines) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    lines.feed(std::string_view(buffer, n));
  }
  lines.finish();
}

}  // namespace

namespace win32_detail {

// Throws when the child cannot be started. A child that ran and failed is no error here: its code
// comes back in the result.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options,
                  const std::filesystem::path* application, const std::function<void()>& started) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");
  STARTUPINFOEXW startup_ex{};
  STARTUPINFOW& startup = startup_ex.StartupInfo;
  startup.cb = sizeof startup_ex;
  Pipe in, out, err, channel;
  // Standard streams that stay this process's own beside a redirected one.
  Handle own_in, own_out, own_err;
  // A channel needs inherited handles, and with them the standard ones given.
  const bool redirect = options.input.has_value() || options.capture_output ||
                        options.output_to_error || options.channel.has_value();
  if (options.channel) channel = make_pipe(false);
  if (options.input) {
    in = make_pipe(true);
    startup.hStdInput = in.read.get();
  } else if (redirect) {
    // STARTF_USESTDHANDLES covers all three streams at once, so a stream that is not redirected
    // still needs a handle here.
    own_in = inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE));
    startup.hStdInput = own_in.get();
  }
  // Capturing comes first: with it set, `output_to_error` has no effect on the handles chosen.
  if (options.capture_output) {
    out = make_pipe(false);
    err = make_pipe(false);
    startup.hStdOutput = out.write.get();
    startup.hStdError = err.write.get();
  } else if (redirect) {
    own_out = inheritable_copy(
        ::GetStdHandle(options.output_to_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE));
    own_err = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
    startup.hStdOutput = own_out.get();
    startup.hStdError = own_err.get();
  }
  if (redirect) startup.dwFlags |= STARTF_USESTDHANDLES;
  std::vector<HANDLE> inherited;
  if (redirect) inherited = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
  if (options.channel) inherited.push_back(channel.write.get());
  // Must live until CreateProcessW returns, since the startup data points to its list.
  const InheritList inherit(inherited);
  startup_ex.lpAttributeList = inherit.get();
  // The extended form only with a list to give.
  if (!inherit.get()) startup.cb = sizeof startup;

  // CreateProcessW may write into the command line, so it gets a mutable string of its own.
  std::wstring command_line = win32::to_wide(build_windows_command_line(argv));
  std::wstring env = environment_block(options, channel.write.get());
  std::wstring cwd = options.working_directory ? options.working_directory->wstring() : L"";
  PROCESS_INFORMATION info{};
  const std::wstring application_name = application ? application->wstring() : L"";
  if (!::CreateProcessW(
          application ? application_name.c_str() : nullptr, command_line.data(), nullptr, nullptr,
          inherit.get() ? TRUE : FALSE,
          CREATE_UNICODE_ENVIRONMENT | (inherit.get() ? EXTENDED_STARTUPINFO_PRESENT : 0),
          env.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
    throw_last_error("cannot start " + argv[0]);
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (started) started();
  // These copies must go before any reading starts: a write end still open in this process would
  // keep the readers from ever seeing the end of a pipe. Resetting an unused handle does nothing.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  channel.write.reset();
  own_in.reset();
  own_out.reset();
  own_err.reset();

  ProcessResult result;
  std::thread out_reader, err_reader;
  if (options.capture_output) {
    // Two threads, because a child blocked on a full error pipe would never finish the output a
    // single reader was waiting for. Both write into `result`, so they are joined before it is
    // returned.
    out_reader = std::thread(drain, out.read.get(), &result.standard_output);
    err_reader = std::thread(drain, err.read.get(), &result.standard_error);
  }
  if (options.input) {
    DWORD written = 0;
    ::WriteFile(in.write.get(), options.input->data(), static_cast<DWORD>(options.input->size()),
                &written, nullptr);
    // Closing the write end is what tells the child that its input is over.
    in.write.reset();
  }
  if (options.channel) {
    LineSplitter lines(options.channel->on_line, options.channel->max_line);
    // Blocks the calling thread until every holder of the channel's write end has closed it, so
    // the wait for the child comes after.
    read_lines(channel.read.get(), lines);
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  note_child_end(code);
  // Codes above the range of int turn negative: 0xC000013A becomes -1073741510.
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace win32_detail

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // With no application given, CreateProcessW finds the program from the first word of the command
  // line.
  return win32_detail::run(argv, options, nullptr);
}

int visible_exit_status(int code) noexcept { return code; }

}  // namespace zepra::platform
