#include "platform/process.hpp"

namespace zepra::platform {

std::string quote_windows_argument(const std::string& argument) {
  // CommandLineToArgvW / the C runtime: backslashes are literal unless they
  // precede a double quote, where 2n backslashes + quote mean n backslashes and
  // a literal quote needs an odd number of them.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string build_windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    line += quote_windows_argument(argv[i]);
  }
  return line;
}

}  // namespace zepra::platform
