/*
 * Turns a command's arguments, the process environment, standard input and an optional YAML run
 * settings file into one validated UploaderCLIArgs, or into an exit code. Control runs from an
 * entry wrapper to parse_command_line, which settles help, usage errors and --version before
 * build_uploader_cli_args does the rest. That step fills in credentials first, then reads the
 * file, then lets the section readers choose between command line and file through one shared
 * rule. CommandLineValues carries the state between the steps, and its password_source has to
 * follow its password at each change.
 */
#include "uploader/util/parse/uploader_cli_args_parser.hpp"

#include <algorithm>
#include <climits>
#include <iostream>
#include <ostream>

#include "common/core/constants.hpp"
#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"
#include "common/util/version.hpp"
#include "platform/process_info.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/util/parse/run_settings_file.hpp"
#include "uploader/util/parse/yaml_value.hpp"

namespace zepra::uploader::parse {
namespace {

// Compared with what common::utf8_length returns, not with the string's size(). The help text of
// -d repeats the figure 60 as plain text, so the two have to change together.
constexpr std::size_t MAX_DESCRIPTION_LENGTH = 60;
constexpr std::string_view DEFAULT_PROGRAM_NAME = "ZEPRAUploaderCLI";

// An item's value after the command line and the file were consulted.
struct Picked {
  // ABSENT and NOT_TEXT are kept apart for the sake of env: an absent env falls back to LIVE,
  // while one written as a sequence or mapping is reported as invalid.
  enum class State { ABSENT, TEXT, NOT_TEXT };
  State state = State::ABSENT;
  std::string text;

  // Required items go through this test, so a value written as an empty string is refused just as
  // a missing one is.
  bool has_text() const noexcept { return state == State::TEXT && !text.empty(); }
};

// A scalar of the file counts as the text written there, so that a game id
// written 0123 stays "0123" instead of becoming the YAML 1.1 octal 83; a
// sequence or a mapping is no text, and neither is a scalar that could not
// reach the engine's command line whole (a NUL, bytes that are not UTF-8).
Picked pick(const std::optional<std::string>& command_line, const YAML::Node& section,
            std::string_view key) {
  // An empty command-line value falls through to the file: with -g "" and game_id: 0123 in the
  // file, the result is "0123".
  if (command_line && !command_line->empty()) return {Picked::State::TEXT, *command_line};
  const YamlValue value = resolve_yaml_value(get_entry(section, key));
  if (value.kind == YamlValue::Kind::NULL_VALUE) return {};
  if (value.is_scalar() && is_whole_text(value.text)) return {Picked::State::TEXT, value.text};
  return {Picked::State::NOT_TEXT, {}};
}

// Lies above 0x10FFFF, the last Unicode code point, and above anything four bytes can decode to
// here, so it cannot be mistaken for a decoded character. is_white_space is false for it, which
// makes stripping stop at such a byte.
constexpr char32_t INVALID_BYTE = 0xFFFFFFFF;

// Code point at the front of `text` and its length in bytes; a byte that
// starts no well-formed sequence comes alone as INVALID_BYTE.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  // Needs a non-empty text, which both loops of strip_white_space ensure. The cast matters because
  // plain char may be signed, and a byte such as 0xE3 would then compare as negative.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Turns down continuation bytes (0x80 to 0xBF), leads above 0xF4 and a sequence cut off by the
  // end of the text. The size test also keeps the loop below from reading past the end.
  if (lead < 0xC0 || lead > 0xF4 || length > text.size()) return {INVALID_BYTE, 1};
  // Keeps the payload bits of the lead byte. For E3 80 80 the length is 3 and the mask 0xFF >> 4 =
  // 0x0F, leaving 3; the two following bytes add six zero bits each, giving 0x3000, the
  // ideographic space.
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    // A following byte must look like 10xxxxxx. If it does not, only the lead is reported as
    // invalid, with length 1, so the caller never skips a byte that may begin a character of its
    // own.
    if ((next & 0xC0) != 0x80) return {INVALID_BYTE, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// Spelled out instead of using std::isspace, which depends on the locale and looks at single
// bytes, so it could not recognise U+00A0 or U+3000 in UTF-8. The range from 0x1C takes in the
// four ASCII separator controls as well as the space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `text` without white space (Unicode's, as the description's users type it)
// at either end.
std::string strip_white_space(std::string_view text) {
  // The front can be decoded directly, since a code point starts at the first byte. A text of
  // white space only is used up here, and the second loop then does not run.
  while (!text.empty()) {
    const auto [c, length] = first_code_point(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  // From the back: find the start of the last code point each time.
  while (!text.empty()) {
    // Steps back over continuation bytes to a possible lead, looking at no more than the last four
    // bytes, the longest sequence the decoder takes. For "a" followed by E3 80 80 it moves from
    // the last 80 to E3 and stops there.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    // The decoded sequence has to end exactly at the end of the text. For "a" followed by a stray
    // 0x80, start lands on "a" with length 1, one byte short of the end, so the stray byte is kept
    // and stripping ends.
    const auto [c, length] = first_code_point(text.substr(start));
    if (start + length != text.size()) {
      // Not a whole code point: an invalid byte, which is no white space.
      break;
    }
    if (!is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return std::string(text);
}

// A relative path is taken from the script directory, not the working directory. canonical needs
// the path to exist and follows symbolic links, so the result is an absolute path to a real
// directory. Failures come back as nullopt through the error_code overloads, without a filesystem
// exception.
std::optional<std::filesystem::path> resolve_source(const std::string& text,
                                                    const std::filesystem::path& script_directory) {
  const std::filesystem::path given = common::path_from_utf8(text);
  std::error_code error;
  const std::filesystem::path resolved =
      std::filesystem::canonical(given.is_absolute() ? given : script_directory / given, error);
  if (error || !std::filesystem::is_directory(resolved, error) || error) return std::nullopt;
  return resolved;
}

std::string invalid_items_message(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back("`" + item + "`");
  return "Valid values must be provided via either program parameters or configuration file for "
         "the following items: " +
         common::join(quoted, ", ") +
         " (see `uploader_run_config_example.yaml` and use `--help` option for more details)";
}

// Uses the last component of the program word, so "/opt/zepra/tool" gives "tool". A word ending in
// a separator, such as "bin/", has an empty filename and is then used whole.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::string(DEFAULT_PROGRAM_NAME);
  const std::string name = common::path_to_utf8(common::path_from_utf8(argv.front()).filename());
  return name.empty() ? argv.front() : name;
}

}  // namespace

// The second field of each entry is the name under which CommandLineValues::from and
// parse_command_line look the option up, so renaming one means changing the lookup too. The table
// is built on the first call and lives until the program ends, which keeps the returned reference
// valid.
const std::vector<OptionDefinition>& UPLOADER_CLI_OPTIONS() {
  using K = OptionKind;
  static const std::vector<OptionDefinition> options = {
      {{"-c", "--config"},
       "config",
       K::EXISTING_PATH,
       "Path to a configuration file for ZEPRA Uploader CLI (NOTE: -g, -s -d, -id and -pw are "
       "required if this option is unused)"},
      {{"-e", "--env", "--environment"},
       "env",
       K::CHOICE,
       "ZEPRA environment to upload your build",
       true,
       {"DEV", "DEV2", "QA", "QA2", "SANDBOX", "LIVE"}},
      {{"-g", "--game-id"}, "game_id", K::TEXT, "ZEPRA game ID to upload"},
      {{"-s", "--source"}, "source", K::EXISTING_PATH, "Source directory to upload"},
      {{"-d", "--description"},
       "description",
       K::TEXT,
       "Description for new game build. (up to 60 characters, should not be empty)"},
      {{"-id", "--user-id"}, "user_id", K::TEXT, "ZEPRA user ID"},
      {{"-pw", "--password"}, "password", K::TEXT, "ZEPRA password"},
      {{"-hp", "--hide-progress"},
       "hide_progress",
       K::FLAG,
       "Set this option to hide progress bar"},
      {{"-hl", "--hide-logs"}, "hide_logs", K::FLAG, "Set this option to hide logs"},
      {{"-rc", "--resume-count"},
       "resume_count",
       K::INTEGER,
       "Set this option to decide how many times ZEPRA Uploader would continue its work when a "
       "resumable error occurs (e.g. network errors). The default value is 3."},
      {{"-ac", "--app-config"},
       "app_config",
       K::EXISTING_PATH,
       "Path to an app configuration file for ZEPRA Uploader CLI",
       true},
      {{"--version"},
       "version",
       K::FLAG,
       "Print the version of ZEPRA Uploader CLI and, when installed, of ZEPRA Updater and ZEPRA "
       "Uploader CLI Core, then exit"},
      {{"--password-stdin"},
       "password_stdin",
       K::FLAG,
       "Read the ZEPRA password from the first line of standard input (the environment variable "
       "ZEPRA_PASSWORD is the other way to keep it off the command line)"},
      {{"--json"},
       "json",
       K::FLAG,
       "Write the run's events to standard output as JSON Lines, one object per line (start, "
       "stage, progress, warning, error, result); log lines go to standard error instead"},
      {{"--result-file"},
       "result_file",
       K::TEXT,
       "Write the run's result (the whole result code and its name, the build id, the studio "
       "link, the duration) as a JSON object to this file, readable by you alone and replaced "
       "whole, after a failure too",
       false,
       {},
       "PATH"},
      {{"--dry-run"},
       "dry_run",
       K::FLAG,
       "Check everything up to the first byte of the upload (settings, ZEPRA Updater and ZEPRA "
       "Uploader CLI Core, sign-in, product metadata, the exception file list against the "
       "build's files), report what would be uploaded, then sign out; nothing is launched, "
       "registered or stored"},
  };
  return options;
}

// The environment is looked up when the function is called, not captured here, so a later change
// to a variable is seen. standard_input only points at std::cin and owns nothing.
ParseContext ParseContext::current() {
  std::error_code error;
  std::filesystem::path working_directory = std::filesystem::current_path(error);
  // Without a working directory every relative path counts as missing.
  if (error) working_directory.clear();
  ParseContext context;
  context.working_directory = std::move(working_directory);
  context.script_directory = common::SCRIPT_DIRECTORY();
  context.environment = [](const std::string& name) { return platform::get_env(name); };
  context.standard_input = &std::cin;
  return context;
}

// Copies by option name and leaves password_source at COMMAND_LINE, which holds until
// resolve_credentials replaces the password. The version flag is not carried over, because
// parse_command_line acts on it before calling this.
CommandLineValues CommandLineValues::from(const ParsedOptions& options) {
  CommandLineValues values;
  values.config = options.text("config");
  values.env = options.text("env");
  values.game_id = options.text("game_id");
  values.source = options.text("source");
  values.description = options.text("description");
  values.user_id = options.text("user_id");
  values.password = options.text("password");
  values.password_stdin = options.flag("password_stdin");
  values.hide_progress = options.flag("hide_progress");
  values.hide_logs = options.flag("hide_logs");
  values.resume_count = options.integer("resume_count");
  values.app_config = options.text("app_config");
  values.json = options.flag("json");
  values.dry_run = options.flag("dry_run");
  values.result_file = options.text("result_file");
  return values;
}

namespace detail {

// Each item is either set in the result or named in invalid_items. build_uploader_cli_args relies
// on this when it dereferences the optionals after finding that list empty.
BuildInfoSection _parse_build_info_section(const YAML::Node& section,
                                           const CommandLineValues& values,
                                           const ParseContext& context,
                                           std::vector<std::string>& invalid_items) {
  BuildInfoSection out;

  const Picked env = pick(values.env, section, "env");
  // An empty env counts as absent here, unlike the other items of this section, which have no
  // default. So env: "" in the file gives LIVE, while an unknown name or a sequence is reported.
  if (env.state == Picked::State::ABSENT ||
      (env.state == Picked::State::TEXT && env.text.empty())) {
    out.env = common::ZEPRAEnv::LIVE;
  } else if (env.state == Picked::State::TEXT && common::is_valid_env(env.text)) {
    out.env = common::env_from_string(env.text);
  } else {
    invalid_items.emplace_back("env");
  }

  const Picked game_id = pick(values.game_id, section, "game_id");
  if (game_id.has_text()) {
    out.game_id = game_id.text;
  } else {
    invalid_items.emplace_back("game_id");
  }

  const Picked source = pick(values.source, section, "source");
  if (source.has_text()) out.source = resolve_source(source.text, context.script_directory);
  // One test covers all the ways to fail: no text given, a path that does not resolve, and a path
  // that is not a directory.
  if (!out.source) invalid_items.emplace_back("source");

  const Picked description = pick(values.description, section, "description");
  if (description.has_text() && common::utf8_length(description.text) <= MAX_DESCRIPTION_LENGTH) {
    out.description = strip_white_space(description.text);
  } else {
    invalid_items.emplace_back("description");
  }
  return out;
}

CredentialSection _parse_credential_section(const YAML::Node& section,
                                            const CommandLineValues& values,
                                            std::vector<std::string>& invalid_items) {
  CredentialSection out;
  const Picked user_id = pick(values.user_id, section, "user_id");
  if (user_id.has_text()) {
    out.user_id = user_id.text;
  } else {
    invalid_items.emplace_back("user_id");
  }
  Picked password = pick(values.password, section, "password");
  if (password.has_text()) {
    // Repeats the condition under which pick takes the command-line value, so that the recorded
    // source matches the text chosen. By now values.password may hold a password from standard
    // input or the environment, and password_source tells which. If pick's rule changes, this has
    // to follow.
    out.password_source = values.password && !values.password->empty() ? values.password_source
                                                                       : PasswordSource::FILE;
    out.password = common::MaskedStr(std::move(password.text));
  } else {
    invalid_items.emplace_back("password");
  }
  return out;
}

DisplaySettingSection _parse_display_setting_section(const YAML::Node& section,
                                                     const CommandLineValues& values) {
  // A value that does not resolve to a boolean counts as false and is not reported. As the two
  // places are joined with "or", the command line can switch a setting on but cannot undo a true
  // in the file.
  auto file_flag = [&](std::string_view key) {
    const YamlValue value = resolve_yaml_value(get_entry(section, key));
    return value.kind == YamlValue::Kind::BOOLEAN && value.boolean;
  };
  return {values.hide_progress || file_flag("hide_progress"),
          values.hide_logs || file_flag("hide_logs")};
}

int _parse_option_section(const YAML::Node& section, const CommandLineValues& values,
                          bool zero_is_given) {
  std::optional<long long> count;
  // With -rc 0 and resume_count: 5 in the file, the result is 5, but 0 when zero_is_given is set.
  // A negative count such as -2 is taken here, so the file is not consulted, and it then ends as
  // the default below.
  if (values.resume_count && (*values.resume_count != 0 || zero_is_given)) {
    count = values.resume_count;
  } else {
    const YamlValue value = resolve_yaml_value(get_entry(section, "resume_count"));
    if (value.kind == YamlValue::Kind::INTEGER) count = value.integer;
  }
  if (!count || *count < 0) return DEFAULT_RESUME_COUNT;
  // More resumes than an int holds is as good as unlimited.
  return static_cast<int>(std::min<long long>(*count, INT_MAX));
}

}  // namespace detail

namespace {

// One line of `in`, without its line break (LF or CR LF), at most
// MAX_PASSWORD_LINE bytes; throws ValueError naming what went wrong.
std::string read_password_line(std::istream& in) {
  std::string line;
  char c = 0;
  bool ended = false;
  // Reads byte by byte so that the length limit applies while reading, and input after the first
  // line break stays in the stream.
  while (in.get(c)) {
    if (c == '\n') {
      ended = true;
      break;
    }
    // Tested before the byte is added: 4096 bytes followed by LF pass, and a further byte before
    // the LF throws. Memory use stays bounded however long the line is.
    if (line.size() == MAX_PASSWORD_LINE) {
      throw common::ValueError("the line is longer than " + std::to_string(MAX_PASSWORD_LINE) +
                               " bytes");
    }
    line += c;
  }
  // Reaching the end of input sets eofbit and failbit but not badbit, so only a real read error
  // ends here.
  if (in.bad()) throw common::OSError("standard input cannot be read");
  // A last line without a line break is accepted. A lone LF is no error either: it gives an empty
  // password, which resolve_credentials treats as not given and goes on to the environment.
  if (!ended && line.empty()) throw common::ValueError("standard input is empty");
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// The credentials that the command line leaves open: the password from
// standard input (`--password-stdin`), else from ZEPRA_PASSWORD, and the user
// id from ZEPRA_USER_ID. The file's values come after these.
void resolve_credentials(CommandLineValues& values, const ParseContext& context) {
  // Replaces any password already in values. parse_command_line refuses the two options together,
  // but a direct caller of build_uploader_cli_args that sets both gets the one from standard
  // input.
  if (values.password_stdin && context.standard_input) {
    values.password = read_password_line(*context.standard_input);
    values.password_source = PasswordSource::STANDARD_INPUT;
  }
  const auto from_environment = [&](std::string_view name) -> std::optional<std::string> {
    // Calling an empty std::function would throw std::bad_function_call, so a context without an
    // environment is answered here.
    if (!context.environment) return std::nullopt;
    auto value = context.environment(std::string(name));
    if (!given(value)) return std::nullopt;
    return value;
  };
  if (!given(values.password)) {
    // The source is changed together with the value, since _parse_credential_section passes it on.
    // If neither place supplies a password, that function sets the source to FILE when the file
    // has one.
    if (auto password = from_environment(PASSWORD_VARIABLE)) {
      values.password = std::move(password);
      values.password_source = PasswordSource::ENVIRONMENT;
    }
  }
  if (!given(values.user_id)) {
    if (auto user_id = from_environment(USER_ID_VARIABLE)) values.user_id = std::move(user_id);
  }
}

}  // namespace

std::variant<UploaderCLIArgs, std::string> build_uploader_cli_args(CommandLineValues values,
                                                                   const ParseContext& context) {
  try {
    // Has to come before the section readers: they let values win over the file, and that is what
    // ranks standard input and the environment above it.
    resolve_credentials(values, context);
  } catch (const std::exception&) {
    return "Failed to read the password from standard input: " +
           common::describe_current_exception();
  }
  YAML::Node build_info, credential, display_setting, option;
  try {
    // Without -c this empty mapping stands in for the file, so the same code runs and the items
    // can come from the command line and the environment alone.
    YAML::Node file(YAML::NodeType::Map);
    if (values.config) {
      file = read_run_settings_file(context.working_directory /
                                    common::path_from_utf8(*values.config));
    }
    // All four sections are fetched inside the try block, so one that is not a mapping is reported
    // as a config file failure too, even where the command line would have supplied its items.
    build_info = get_section(file, "build_info");
    credential = get_section(file, "credential");
    display_setting = get_section(file, "display_setting");
    option = get_section(file, "option");
  } catch (const std::exception&) {
    return "Failed to read config file: " + common::describe_current_exception();
  }

  std::vector<std::string> invalid_items;
  const auto build = detail::_parse_build_info_section(build_info, values, context, invalid_items);
  auto credentials = detail::_parse_credential_section(credential, values, invalid_items);
  // Checked only after both readers have run, so one message names the invalid items of both
  // sections. Past this point the optionals in build and credentials are known to be set.
  if (!invalid_items.empty()) return invalid_items_message(invalid_items);

  const auto display = detail::_parse_display_setting_section(display_setting, values);
  const int resume_count =
      detail::_parse_option_section(option, values, context.zero_resume_count_is_given);

  std::optional<std::filesystem::path> app_config;
  if (values.app_config) {
    const std::filesystem::path given =
        context.working_directory / common::path_from_utf8(*values.app_config);
    std::error_code error;
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so a file
    // that does not exist is no error here. Should it fail, the path is only tidied as text.
    app_config = std::filesystem::weakly_canonical(given, error);
    if (error) app_config = given.lexically_normal();
  }

  std::optional<std::filesystem::path> result_file;
  if (values.result_file) {
    // Joining an empty path to the working directory would name the directory itself, so an empty
    // value is refused instead of counting as not given.
    if (values.result_file->empty()) return "the --result-file path is empty";
    result_file = (context.working_directory / common::path_from_utf8(*values.result_file))
                      .lexically_normal();
  }

  // Dereferences the optionals without further tests, which the early return on invalid items
  // allows. The config path is joined in the same way as for reading above, so the record names
  // the file that was read.
  return UploaderCLIArgs({
      .env = *build.env,
      .game_id = *build.game_id,
      .source = *build.source,
      .description = *build.description,
      .user_id = *credentials.user_id,
      .password = std::move(*credentials.password),
      .password_source = credentials.password_source,
      .hide_progress = display.hide_progress,
      .hide_logs = display.hide_logs,
      .resume_count = resume_count,
      .app_config = std::move(app_config),
      .config = values.config ? std::optional(context.working_directory /
                                              common::path_from_utf8(*values.config))
                              : std::nullopt,
      .json = values.json,
      .dry_run = values.dry_run,
      .result_file = std::move(result_file),
  });
}

std::variant<UploaderCLIArgs, int> parse_command_line(const std::vector<std::string>& argv,
                                                      std::ostream& out, std::ostream& err,
                                                      const ParseContext& context) {
  const OptionParser parser(program_name(argv), UPLOADER_CLI_OPTIONS());
  // begin() + 1 is undefined for an empty vector, so an empty argv passes end() twice and gives no
  // arguments.
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  const ParseOutcome outcome = parser.parse(args, context.working_directory);
  switch (outcome.status) {
    case ParseOutcome::Status::HELP:
      out << parser.help() << std::flush;
      return 0;
    case ParseOutcome::Status::USAGE_ERROR:
      err << parser.format_error(outcome.error) << std::flush;
      return 2;
    case ParseOutcome::Status::OK:
      break;
  }
  // Answered before any settings are read or checked, so --version works without the required
  // items.
  if (outcome.options.flag("version")) {
    out << (context.version_text ? context.version_text()
                                 : program_name(argv) + " " + common::get_version() + "\n")
        << std::flush;
    return 0;
  }
  CommandLineValues values = CommandLineValues::from(outcome.options);
  // Tests whether -pw was present, not whether it has text, so -pw "" together with
  // --password-stdin is a usage error too.
  if (values.password_stdin && values.password) {
    err << parser.format_error(
               "argument --password-stdin: not allowed with argument -pw/--password")
        << std::flush;
    return 2;
  }
  auto built = build_uploader_cli_args(std::move(values), context);
  if (auto* message = std::get_if<std::string>(&built)) {
    err << "Error: " << *message << '\n' << std::flush;
    return 1;
  }
  return std::get<UploaderCLIArgs>(std::move(built));
}

std::variant<UploaderCLIArgs, int> parse_command_line(int argc, char** argv, std::ostream& out,
                                                      std::ostream& err) {
  return parse_command_line(platform::main_arguments(argc, argv), out, err,
                            ParseContext::current());
}

int uploader_cli_args(int argc, char** argv,
                      const std::function<int(const UploaderCLIArgs&)>& command) {
  auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  // An int means that the outcome has already been written, and 0 is among the codes (help,
  // version), so the type held decides and not the value.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  return command(std::get<UploaderCLIArgs>(parsed));
}

int upload_engine_cli_args(int argc, char** argv,
                           const std::function<int(const UploaderCLIArgs&)>& command) {
  ParseContext context = ParseContext::current();
  // Must be set before parsing, as the count is settled while the record is built.
  context.zero_resume_count_is_given = true;
  auto parsed =
      parse_command_line(platform::main_arguments(argc, argv), std::cout, std::cerr, context);
  // Has to follow parsing, which reads the variable, and precede command, which may start other
  // processes. It also runs when parsing returned an exit code.
  platform::unset_env(std::string(PASSWORD_VARIABLE));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  return command(std::get<UploaderCLIArgs>(parsed));
}

}  // namespace zepra::uploader::parse
