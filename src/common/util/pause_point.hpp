#pragma once

// Pause points: named steps at which a test can hold a run, so that it acts
// at a known moment (ends the process there, or lets time pass) instead of
// racing the work.
//
// ZEPRA_PAUSE_AT names the step, as "<step>" or "<step>#<n>" for its n-th
// passing (the first by default), and ZEPRA_PAUSE_FILE a file. At that
// passing the thread that reaches the step writes the file (holding the
// step's name; written beside it, then renamed into place) and waits for as
// long as the file exists, looking every few milliseconds; the test removes
// it to let the run go on, or ends the process. Every other passing, and any
// run without both variables, costs one look at a flag read once per process.
//
// Header-only, so that each program (and the download module) has its own.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace zepra::common {

namespace detail {

struct PausePointSetting {
  std::string step;
  long passing = 1;
  std::filesystem::path file;
  std::atomic<long> passed{0};

  PausePointSetting() {
    const char* at = std::getenv("ZEPRA_PAUSE_AT");
    const char* file_name = std::getenv("ZEPRA_PAUSE_FILE");
    if (!at || !*at || !file_name || !*file_name) return;
    step = at;
    file = file_name;
    if (const auto hash = step.find('#'); hash != std::string::npos) {
      passing = std::strtol(step.c_str() + hash + 1, nullptr, 10);
      step.resize(hash);
    }
  }
};

inline PausePointSetting& pause_point_setting() {
  static PausePointSetting setting;
  return setting;
}

}  // namespace detail

// Holds the calling thread at `step` when the environment asks for it (see
// above); returns at once otherwise.
inline void pause_point(std::string_view step) {
  auto& setting = detail::pause_point_setting();
  if (setting.step.empty() || setting.step != step) return;
  if (setting.passed.fetch_add(1) + 1 != setting.passing) return;
  std::filesystem::path staged = setting.file;
  staged += ".part";
  std::ofstream(staged) << step << '\n';
  std::error_code ec;
  std::filesystem::rename(staged, setting.file, ec);
  while (std::filesystem::exists(setting.file, ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zepra::common
