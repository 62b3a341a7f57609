/*
 * Reads command-line arguments against a table of option definitions. The constructor checks the
 * table once; match then recognises a single argument without consuming anything, and parse walks
 * the list, uses match both to find options and to tell whether the next argument can be a value,
 * and stores typed results under each option's dest. The walk ends at the first error or help
 * request. Usage, help and error texts are built from the same table, so they follow it when it
 * changes.
 */
#include "uploader/util/parse/option_parser.hpp"

#include <charconv>
#include <limits>
#include <set>
#include <sstream>

#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::uploader::parse {
namespace {

constexpr std::size_t HELP_WIDTH = 80;
constexpr std::size_t HELP_INDENT = 8;
constexpr std::string_view HELP_TEXT = "Show this help message and exit";

// Accepts "-g", "-pw" and "--game", and refuses "-", "--" and "---x". A "=" is refused because
// match cuts there, so such a name could not be told from a name with a value.
bool valid_name(const std::string& name) {
  if (name.size() < 2 || name[0] != '-' || name.find('=') != std::string::npos) return false;
  if (name[1] == '-') return name.size() > 2 && name[2] != '-';
  return true;
}

// Without a metavar of its own, an option with dest "game_id" shows as GAME_ID.
std::string metavar_of(const OptionDefinition& option) {
  return option.metavar.empty() ? common::to_upper_ascii(option.dest) : option.metavar;
}

std::string joined_names(const OptionDefinition& option) {
  std::string out;
  for (const auto& name : option.names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

std::string argument_error(const OptionDefinition& option, std::string_view problem) {
  return "argument " + joined_names(option) + ": " + std::string(problem);
}

// The whole text must be one decimal number, with blanks around it allowed: " +7 " gives 7, while
// "7x", "1.5" and a blank text give nothing.
std::optional<long long> parse_integer(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  // std::from_chars takes a minus sign but no plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Must come before the range test: from_chars passes over all digits even when the number is too
  // large, so "99999999999999999999" reaches the end and saturates, while the same digits followed
  // by "x" are refused.
  if (end != text.data() + text.size()) return std::nullopt;
  // A whole number is one at any size; beyond 64 bits it saturates.
  if (error == std::errc::result_out_of_range) {
    return text.front() == '-' ? std::numeric_limits<long long>::min()
                               : std::numeric_limits<long long>::max();
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Appends `text` word-wrapped to HELP_WIDTH, every line indented.
void append_wrapped(std::string& out, std::string_view text) {
  std::istringstream words{std::string(text)};
  std::string word;
  std::string line;
  // 80 less 8 leaves 72 bytes for words on a line.
  const std::size_t room = HELP_WIDTH - HELP_INDENT;
  auto flush = [&] {
    out.append(HELP_INDENT, ' ');
    out += line;
    out += '\n';
    line.clear();
  };
  while (words >> word) {
    // The 1 is the blank between words: a line of 60 still takes a word of 11, but one of 12
    // starts a new line. A word longer than the room gets a line to itself, uncut.
    if (!line.empty() && line.size() + 1 + word.size() > room) flush();
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Writes the last line; an empty help text adds no line at all.
  if (!line.empty()) flush();
}

}  // namespace

bool ParsedOptions::has(std::string_view dest) const { return values_.find(dest) != values_.end(); }

// False when the option was not given and also when its value is of another kind, so asking for
// the wrong dest does not throw.
bool ParsedOptions::flag(std::string_view dest) const {
  const auto it = values_.find(dest);
  return it != values_.end() && std::holds_alternative<bool>(it->second) &&
         std::get<bool>(it->second);
}

// Serves text, choice and path options alike, since parse stores all three as strings.
std::optional<std::string> ParsedOptions::text(std::string_view dest) const {
  const auto it = values_.find(dest);
  if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

// The number may be a saturated one, so a caller that narrows it to a smaller type has to check
// the range first.
std::optional<long long> ParsedOptions::integer(std::string_view dest) const {
  const auto it = values_.find(dest);
  if (it == values_.end() || !std::holds_alternative<long long>(it->second)) return std::nullopt;
  return std::get<long long>(it->second);
}

// Overwrites, so the last of repeated options counts: "-g 1 -g 2" leaves 2.
void ParsedOptions::set(const std::string& dest, Value value) { values_[dest] = std::move(value); }

OptionParser::OptionParser(std::string program, std::vector<OptionDefinition> options)
    : program_(std::move(program)), options_(std::move(options)) {
  // Starting with the help names keeps the table from redefining them. Names must be unique across
  // all options, which lets the lookups in match and parse give a single answer.
  std::set<std::string> seen = {"-h", "--help"};
  for (const auto& option : options_) {
    // usage() calls names.front(), which needs at least one name.
    if (option.names.empty() || option.dest.empty())
      throw common::ValueError("option without a name");
    for (const auto& name : option.names) {
      if (!valid_name(name)) throw common::ValueError("malformed option name '" + name + "'");
      if (!seen.insert(name).second)
        throw common::ValueError("option name '" + name + "' repeated");
    }
  }
}

// An absent result means that the argument is no option in full or "name=value" form, so parse may
// take it as a value; a lone "-" is such a case. The result points into options_, so it must not
// outlive the parser.
std::optional<OptionParser::Match> OptionParser::match(const std::string& argument) const {
  if (argument.size() < 2 || argument[0] != '-') return std::nullopt;
  auto find = [&](std::string_view name) -> const OptionDefinition* {
    for (const auto& option : options_) {
      for (const auto& candidate : option.names) {
        if (candidate == name) return &option;
      }
    }
    return nullptr;
  };
  auto is_help = [](std::string_view name) { return name == "-h" || name == "--help"; };

  if (is_help(argument)) return Match{.help = true};
  if (const OptionDefinition* option = find(argument)) return Match{.option = option};
  // The first "=" is the cut, so "-d=a=b" gives the value "a=b", and "-d=" gives an empty value,
  // which still counts as given. The name before it needs at least two characters.
  if (const auto equals = argument.find('='); equals != std::string::npos && equals > 1) {
    const std::string_view name = std::string_view(argument).substr(0, equals);
    std::string value = argument.substr(equals + 1);
    if (is_help(name)) return Match{.inline_value = std::move(value), .help = true};
    if (const OptionDefinition* option = find(name))
      return Match{.option = option, .inline_value = std::move(value)};
  }
  return std::nullopt;
}

ParseOutcome OptionParser::parse(const std::vector<std::string>& args,
                                 const std::filesystem::path& working_directory) const {
  ParseOutcome outcome;
  // Values set before the error stay in the returned outcome, so its status has to be read before
  // its options.
  auto fail = [&](std::string error) {
    outcome.status = ParseOutcome::Status::USAGE_ERROR;
    outcome.error = std::move(error);
    return outcome;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    std::optional<Match> found = match(argument);
    // Tried after match has failed, so a declared "-pw" is not read as "-p" with the value "w",
    // and "-g=5" gives "5" rather than "=5". Flags are passed over because they take no value.
    if (!found && argument.size() > 2 && argument[0] == '-' && argument[1] != '-') {
      // A one-letter option with its value written behind it: "-gVALUE".
      for (const auto& option : options_) {
        if (option.kind == OptionKind::FLAG) continue;
        for (const auto& name : option.names) {
          if (name.size() == 2 && argument.compare(0, 2, name) == 0) {
            found = Match{.option = &option, .inline_value = argument.substr(2)};
          }
        }
      }
    }
    if (!found) {
      // What follows "=" may be a secret typed behind a misspelt name
      // ("--pasword=..."): only the name is shown.
      const auto equals = argument.find('=');
      // Indexing an empty argument is defined and gives a null character, so it falls through to
      // the plain message.
      if (argument[0] == '-' && equals != std::string::npos && equals > 1) {
        return fail("unrecognized argument: '" + argument.substr(0, equals) + "=...'");
      }
      return fail("unrecognized argument: '" + argument + "'");
    }
    // Values in the messages below are never quoted: they may be a password
    // given to the wrong option.
    if (found->help) {
      // Help wins over whatever follows it, but an error earlier in the list has already ended the
      // walk.
      if (found->inline_value) return fail("argument -h/--help: ignored explicit argument");
      outcome.status = ParseOutcome::Status::HELP;
      return outcome;
    }

    const OptionDefinition& option = *found->option;
    if (option.kind == OptionKind::FLAG) {
      if (found->inline_value) return fail(argument_error(option, "ignored explicit argument"));
      outcome.options.set(option.dest, true);
      continue;
    }

    std::string value;
    if (found->inline_value) {
      value = *found->inline_value;
    } else if (i + 1 < args.size() && !match(args[i + 1])) {
      // Moves past the value, so the loop does not read it again as an option.
      value = args[++i];
    } else {
      return fail(argument_error(option, "expected one argument"));
    }

    switch (option.kind) {
      case OptionKind::FLAG:
        break;
      case OptionKind::TEXT:
        outcome.options.set(option.dest, value);
        break;
      case OptionKind::INTEGER: {
        const auto number = parse_integer(value);
        if (!number) return fail(argument_error(option, "invalid int value"));
        outcome.options.set(option.dest, *number);
        break;
      }
      case OptionKind::CHOICE: {
        const std::string* chosen = nullptr;
        for (const auto& choice : option.choices) {
          if (common::iequals_ascii(choice, value)) chosen = &choice;
        }
        if (!chosen) {
          return fail(argument_error(option, "invalid choice: '" + value + "' (choose from " +
                                                 common::join(option.choices, ", ") + ")"));
        }
        // Stores the table's spelling, not the typed one: "live" becomes "LIVE" if that is the
        // choice, so later code can compare exactly.
        outcome.options.set(option.dest, *chosen);
        break;
      }
      case OptionKind::EXISTING_PATH: {
        std::error_code error;
        // An empty value is refused first, because joined to the working directory it would name
        // that directory and exist. An absolute path replaces the working directory in the join.
        // With the error code, a failed lookup counts as not existing instead of throwing.
        const bool exists =
            !value.empty() &&
            std::filesystem::exists(working_directory / common::path_from_utf8(value), error);
        if (!exists) return fail(argument_error(option, "path does not exist: '" + value + "'"));
        // Kept as typed: the working directory served for the check and is not joined in, so a
        // relative path still has to be resolved by the caller.
        outcome.options.set(option.dest, value);
        break;
      }
    }
  }
  return outcome;
}

// One line with the first name of each visible option, as in "usage: prog [-h] [-g GAME_ID]
// [-hp]". Hidden options are left out here and in help(), yet parse accepts them.
std::string OptionParser::usage() const {
  std::string out = "usage: " + program_ + " [-h]";
  for (const auto& option : options_) {
    if (option.hidden) continue;
    out += " [" + option.names.front();
    if (option.kind != OptionKind::FLAG) out += " " + metavar_of(option);
    out += "]";
  }
  out += '\n';
  return out;
}

std::string OptionParser::help() const {
  std::string out = usage();
  out += "\noptions:\n  -h, --help\n";
  append_wrapped(out, HELP_TEXT);
  for (const auto& option : options_) {
    if (option.hidden) continue;
    out += "  ";
    for (std::size_t i = 0; i < option.names.size(); ++i) {
      if (i) out += ", ";
      out += option.names[i];
    }
    if (option.kind != OptionKind::FLAG) out += " " + metavar_of(option);
    out += '\n';
    // Put on its own indented lines below the names, so long names do not shift the text.
    append_wrapped(out, option.help);
  }
  return out;
}

// The usage line comes first, then the program name and the error, ending in a line break; nothing
// is printed here.
std::string OptionParser::format_error(std::string_view error) const {
  return usage() + program_ + ": error: " + std::string(error) + "\n";
}

}  // namespace zepra::uploader::parse
