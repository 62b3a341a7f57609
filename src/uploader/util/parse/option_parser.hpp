#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zepra::uploader::parse {

// What an option takes.
enum class OptionKind {
  // No value; present or not.
  FLAG,
  // Any text, empty included.
  TEXT,
  // A whole number, optionally signed ("-1" is a value, not an option); one
  // beyond 64 bits saturates at the limit of its sign.
  INTEGER,
  // One of `choices`, in any letter case; the value kept is the choice as
  // listed.
  CHOICE,
  // The path of an existing file or directory; a relative path is taken from
  // the working directory. The value kept is the text as written.
  EXISTING_PATH,
};

// One row of an option table.
struct OptionDefinition {
  // Its names, the short one first: "-c", "--config". A name is a dash and one
  // character, a dash and several ("-id", a name of its own, not a bundle), or
  // two dashes and a word.
  std::vector<std::string> names;
  // The key under which the value is kept.
  std::string dest;
  OptionKind kind = OptionKind::TEXT;
  std::string help;
  // Left out of the usage line and the help; parsed all the same.
  bool hidden = false;
  std::vector<std::string> choices;
  // The value's placeholder in the help; default: `dest` in upper case.
  std::string metavar;
};

// The values that a command line supplied, by `dest`. Options not given are
// absent (a flag not given is false).
class ParsedOptions {
 public:
  using Value = std::variant<bool, long long, std::string>;

  bool has(std::string_view dest) const;
  bool flag(std::string_view dest) const;
  std::optional<std::string> text(std::string_view dest) const;
  std::optional<long long> integer(std::string_view dest) const;

  void set(const std::string& dest, Value value);

 private:
  std::map<std::string, Value, std::less<>> values_;
};

struct ParseOutcome {
  enum class Status { OK, HELP, USAGE_ERROR };
  Status status = Status::OK;
  // OK: the values.
  ParsedOptions options;
  // USAGE_ERROR: what is wrong, naming the option
  // ("argument -g/--game-id: expected one argument"). It quotes no value that
  // could be a secret: not the value of a flag or of a whole number, not what
  // follows "=" in an unknown option.
  std::string error;
};

// A small table-driven command-line parser. Rules:
// - A value follows its option as the next argument, or after "=" in the same
//   argument ("--game-id=X", "-id=X"); a one-letter option also takes a value
//   written directly behind it ("-gX").
// - The next argument is taken as the value, even when it starts with "-",
//   unless it is itself one of the table's options (then the value is
//   missing); "-pw=-x" always works.
// - Names match exactly; there are no abbreviations and no bundles.
// - "-h" and "--help" ask for the help. A later repetition of an option
//   replaces the earlier value. Arguments that are no option are errors.
class OptionParser {
 public:
  // `program` is the name shown in the usage line. Fails with ValueError for a
  // table that repeats a name or has a malformed name.
  OptionParser(std::string program, std::vector<OptionDefinition> options);

  // Parses `args` (without the program word); relative paths are checked
  // against `working_directory`. Processing stops at the first error or at a
  // help request.
  ParseOutcome parse(const std::vector<std::string>& args,
                     const std::filesystem::path& working_directory) const;

  // "usage: <program> [-h] [-c CONFIG] ...", non-hidden options only, with a
  // line break.
  std::string usage() const;
  // The usage line, then each non-hidden option with its names and help text.
  std::string help() const;
  // The usage line, then "<program>: error: <error>", for standard error.
  std::string format_error(std::string_view error) const;

  const std::string& program() const noexcept { return program_; }

 private:
  struct Match {
    const OptionDefinition* option = nullptr;
    std::optional<std::string> inline_value;
    bool help = false;
  };

  std::optional<Match> match(const std::string& argument) const;

  std::string program_;
  std::vector<OptionDefinition> options_;
};

}  // namespace zepra::uploader::parse
