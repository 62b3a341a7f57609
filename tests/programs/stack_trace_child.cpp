// Prints the call stack as log records carry it (common/log/stack_trace.hpp),
// from a function of its own; the test of the installed programs' debug
// information runs it stripped, with and without its debug file.
#include <iostream>

#include "common/log/stack_trace.hpp"

namespace {

[[gnu::noinline]] void print_stack() {
  std::cout << zepra::common::log::capture_stack_text() << std::flush;
}

}  // namespace

int main() {
  print_stack();
  return 0;
}
