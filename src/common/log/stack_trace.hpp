#pragma once

#include <string>
#include <vector>

namespace zepra::common::log {

// One frame of a captured call stack.
struct StackFrame {
  std::string path;      // source file path from the debug information; empty if unknown
  unsigned line = 0;     // 0 if unknown
  std::string function;  // demangled function name
};

// The current call stack, outermost frame first. `skip` innermost frames (above
// this function's own) are left out.
std::vector<StackFrame> capture_stack(std::size_t skip = 0);

// Frames rendered one after another, each as
//   File "<path>", line <n>, in <function>
// followed, where the source text can be read, by the line's text indented by
// four blanks on a line of its own. Every frame line ends with a line feed.
std::string render_stack(const std::vector<StackFrame>& frames);

// The full current call stack for a record's stack text:
// "Stack (most recent call last):" and the rendered frames.
std::string capture_stack_text();

// Installs `capture_stack_text` as the loggers' stack capturer.
void install_stack_capturer();

}  // namespace zepra::common::log
