/*
 * Both queries test whether standard output is a terminal; neither changes any state.
 */
#include "platform/console.hpp"

#include <unistd.h>

namespace zepra::platform {

bool enable_console_colours() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

bool stdout_is_terminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace zepra::platform
