#pragma once

namespace zepra::platform {

// Asks the console behind standard output to interpret terminal colour
// sequences. Does nothing where terminals always do (POSIX) or where standard
// output is no console (a file or a pipe, which then receive the sequences as
// they are). Returns whether standard output is a console that now shows colours.
bool enable_console_colours() noexcept;

// Whether standard output is a terminal (a console), not a file or a pipe.
bool stdout_is_terminal() noexcept;

}  // namespace zepra::platform
