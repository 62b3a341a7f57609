#include "common/log/stack_trace.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/stacktrace.hpp>

#include "common/log/logger.hpp"

namespace zepra::common::log {
namespace {

// The library sources are compiled with their paths mapped to "pytrellon/..."
// (see src/CMakeLists.txt) so that frames carry the package name the default
// stack filters look for; their text is read back from the source tree.
std::filesystem::path source_path_on_disk(const std::string& path) {
  std::filesystem::path candidate(path);
#if defined(ZEPRA_TRACE_SOURCE_ROOT)
  constexpr std::string_view mapped = "pytrellon/";
  if (path.starts_with(mapped)) {
    candidate = std::filesystem::path(ZEPRA_TRACE_SOURCE_ROOT) / path.substr(mapped.size());
  }
#endif
  return candidate;
}

// Source lines are looked up only for frames that survive filtering, which
// happens for few records; files are cached so that repeated dumps stay cheap.
class SourceCache {
 public:
  std::string line(const std::string& path, unsigned number) {
    if (path.empty() || number == 0) return {};
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) {
      std::vector<std::string> lines;
      std::ifstream in(source_path_on_disk(path));
      for (std::string text; std::getline(in, text);) lines.push_back(std::move(text));
      it = files_.emplace(path, std::move(lines)).first;
    }
    if (number > it->second.size()) return {};
    const std::string& text = it->second[number - 1];
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> files_;
};

SourceCache& source_cache() {
  static auto* cache = new SourceCache();
  return *cache;
}

}  // namespace

std::vector<StackFrame> capture_stack(std::size_t skip) {
  // +1 leaves out this function itself.
  const boost::stacktrace::stacktrace trace(skip + 1, static_cast<std::size_t>(-1));
  std::vector<StackFrame> frames;
  frames.reserve(trace.size());
  for (auto it = trace.rbegin(); it != trace.rend(); ++it) {
    // Captured addresses are return addresses; one byte back lies inside the
    // call, so the line is the call's rather than the next statement's.
    const auto address = reinterpret_cast<std::uintptr_t>(it->address());
    const boost::stacktrace::frame call(
        reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address ? address - 1 : 0));
    frames.push_back({call.source_file(), static_cast<unsigned>(call.source_line()), call.name()});
  }
  return frames;
}

std::string render_stack(const std::vector<StackFrame>& frames) {
  std::string out;
  for (const StackFrame& frame : frames) {
    out += "  File \"" + frame.path + "\", line " + std::to_string(frame.line) + ", in " +
           frame.function + "\n";
    if (std::string text = source_cache().line(frame.path, frame.line); !text.empty()) {
      out += "    " + text + "\n";
    }
  }
  return out;
}

std::string capture_stack_text() {
  return "Stack (most recent call last):\n" + render_stack(capture_stack(1));
}

void install_stack_capturer() { set_stack_capturer(&capture_stack_text); }

}  // namespace zepra::common::log
