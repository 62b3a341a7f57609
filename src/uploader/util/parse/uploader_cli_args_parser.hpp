#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"
#include "uploader/data/uploader_cli_args.hpp"
#include "uploader/util/parse/option_parser.hpp"

namespace zepra::uploader::parse {

// The option table shared by the bootstrap command and the upload engine.
const std::vector<OptionDefinition>& UPLOADER_CLI_OPTIONS();

// The variables that may carry the credentials, in place of the command line.
inline constexpr std::string_view PASSWORD_VARIABLE = "ZEPRA_PASSWORD";
inline constexpr std::string_view USER_ID_VARIABLE = "ZEPRA_USER_ID";
// The longest line `--password-stdin` reads.
inline constexpr std::size_t MAX_PASSWORD_LINE = 4096;

// Where relative paths lead, and where the other inputs come from.
struct ParseContext {
  // Relative paths on the command line (`-c`, `-s` existence, `-ac`).
  std::filesystem::path working_directory;
  // Relative `source` values, from either place.
  std::filesystem::path script_directory;
  // The process's environment (UTF-8 name to value); none when empty.
  std::function<std::optional<std::string>(const std::string&)> environment;
  // What `--password-stdin` reads; nothing when null.
  std::istream* standard_input = nullptr;
  // Whether "-rc 0" is a count of its own. The command takes it for "not
  // given" (the run settings file's value then applies); the engine, which
  // never reads a run settings file, gets the count the command settled on,
  // 0 included.
  bool zero_resume_count_is_given = false;
  // What `--version` prints (its lines); without it `--version` prints the
  // program's name and its own version.
  std::function<std::string()> version_text;

  // The process's working directory, SCRIPT_DIRECTORY, environment and
  // standard input.
  static ParseContext current();
};

// What the command line supplied for each item; absent when not given.
struct CommandLineValues {
  std::optional<std::string> config;
  std::optional<std::string> env;
  std::optional<std::string> game_id;
  std::optional<std::string> source;
  std::optional<std::string> description;
  std::optional<std::string> user_id;
  std::optional<std::string> password;
  // Where `password` came from: `-pw`, or (once the credentials are
  // resolved) standard input or the environment.
  PasswordSource password_source = PasswordSource::COMMAND_LINE;
  bool password_stdin = false;
  bool hide_progress = false;
  bool hide_logs = false;
  std::optional<long long> resume_count;
  std::optional<std::string> app_config;
  bool json = false;
  bool dry_run = false;
  std::optional<std::string> result_file;

  static CommandLineValues from(const ParsedOptions& options);
};

// Builds the record from the command line's values, the environment and the
// run settings file that `-c` names. The user id and the password come from
// the command line (`-pw`, or one line of standard input with
// `--password-stdin`), else from ZEPRA_USER_ID and ZEPRA_PASSWORD, else from
// the file; an empty value counts as not given. On failure returns the
// message that follows "Error: " ("Failed to read config file: <error>",
// "Failed to read the password from standard input: <error>" or "Valid values
// must be provided ... for the following items: `game_id`, ..."); the caller
// ends with 1.
std::variant<UploaderCLIArgs, std::string> build_uploader_cli_args(CommandLineValues values,
                                                                   const ParseContext& context);

// The whole front of a command: parses `argv` (the program word first, UTF-8),
// reads the run settings file and validates. Returns the record, or the exit
// code after writing the outcome: the help or the version on `out` (0), a
// usage error on `err` (2), or "Error: <message>" on `err` (1).
std::variant<UploaderCLIArgs, int> parse_command_line(const std::vector<std::string>& argv,
                                                      std::ostream& out, std::ostream& err,
                                                      const ParseContext& context);

// As above for `main`'s own arguments, with the process's context.
std::variant<UploaderCLIArgs, int> parse_command_line(int argc, char** argv, std::ostream& out,
                                                      std::ostream& err);

// Wraps a command's entry: runs `command` with the record and returns its
// exit code, or returns the parser's exit code without running it.
int uploader_cli_args(int argc, char** argv,
                      const std::function<int(const UploaderCLIArgs&)>& command);

// The upload engine's entry: as above with the engine's reading of "-rc 0"
// (`ParseContext::zero_resume_count_is_given`); once the record is built,
// ZEPRA_PASSWORD leaves the process's environment, so that nothing the
// engine starts inherits it.
int upload_engine_cli_args(int argc, char** argv,
                           const std::function<int(const UploaderCLIArgs&)>& command);

namespace detail {

struct BuildInfoSection {
  std::optional<common::ZEPRAEnv> env;
  std::optional<std::string> game_id;
  std::optional<std::filesystem::path> source;
  std::optional<std::string> description;
};

struct CredentialSection {
  std::optional<std::string> user_id;
  std::optional<common::MaskedStr> password;
  PasswordSource password_source = PasswordSource::COMMAND_LINE;
};

struct DisplaySettingSection {
  bool hide_progress = false;
  bool hide_logs = false;
};

// The section readers. Each takes its section of the file (an empty mapping
// when absent) and the command-line values (the credentials: from the command
// line or the environment); a command-line value wins unless it is empty. The first two append the
// names of invalid items to `invalid_items` (in the order env, game_id, source, description,
// user_id, password) and leave those items absent.
BuildInfoSection _parse_build_info_section(const YAML::Node& section,
                                           const CommandLineValues& values,
                                           const ParseContext& context,
                                           std::vector<std::string>& invalid_items);
CredentialSection _parse_credential_section(const YAML::Node& section,
                                            const CommandLineValues& values,
                                            std::vector<std::string>& invalid_items);
// The display and resume items never fail.
DisplaySettingSection _parse_display_setting_section(const YAML::Node& section,
                                                     const CommandLineValues& values);
int _parse_option_section(const YAML::Node& section, const CommandLineValues& values,
                          bool zero_is_given = false);

}  // namespace detail

}  // namespace zepra::uploader::parse
