#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zepra::test {

// Sets (or, with absent, removes) an environment variable of this process;
// children started afterwards inherit it. Names and values are UTF-8.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Sets (or, with absent, removes) an environment variable of this process for
// the lifetime of the object; children started meanwhile inherit it. Names and
// values are UTF-8.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
#if defined(_WIN32)
    if (const wchar_t* old = _wgetenv(wide(name_).c_str())) previous_ = narrow(old);
#else
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
#endif
    apply(value);
  }
  ~ScopedEnv() { apply(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) { set_env(name_, value); }

 public:
#if defined(_WIN32)
  static std::wstring wide(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
  }
  static std::string narrow(const wchar_t* text) {
    const std::u8string out = std::filesystem::path(text).u8string();
    return std::string(out.begin(), out.end());
  }
#endif

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

inline void set_env(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
  // The wide form: the narrow one reads the texts in the ANSI code page.
  _wputenv_s(ScopedEnv::wide(name).c_str(), value ? ScopedEnv::wide(*value).c_str() : L"");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace zepra::test
