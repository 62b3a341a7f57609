/*
 * Runs parse_command_line against a scratch directory layout and checks the record, exit code and
 * output it gives for the command line, the run settings file, the environment and standard input.
 * The fixture's run() writes the file if there is one, builds the argument vector and a
 * ParseContext, and returns the outcome with both streams captured. The two longest tests feed it
 * tables of Case, in which a check function means success and its absence means failure. One test
 * parses an accepted record's own argument list again; others set up directories first, because
 * sources and settings files are looked up on disk.
 */
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "uploader/util/parse/run_settings_file.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"

namespace zepra::uploader::parse {
namespace {

namespace fs = std::filesystem;
using common::ZEPRAEnv;
using namespace std::string_literals;

constexpr const char* NO_ITEMS_PREFIX =
    "Error: Valid values must be provided via either program parameters or configuration file "
    "for the following items: ";
constexpr const char* NO_ITEMS_SUFFIX =
    " (see `uploader_run_config_example.yaml` and use `--help` option for more details)\n";

// Builds the exact error text for missing or invalid items. `items` is compared literally, so the
// names must come in backquotes, joined by a comma and a blank, in the order the parser reports
// them: env, game_id, source, description, user_id, password.
std::string items_message(const std::string& items) {
  return std::string(NO_ITEMS_PREFIX) + items + NO_ITEMS_SUFFIX;
}

// A scratch layout: the executable's directory, the working directory and an
// absolute source directory. "{game}" in a case's arguments or file stands
// for the latter.
class UploaderCLIArgsParserTest : public ::testing::Test {
 protected:
  UploaderCLIArgsParserTest() {
    fs::create_directories(bin());
    fs::create_directories(work());
    fs::create_directories(game());
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path game() const { return dir_ / "game"; }

  // With "/" separators: a Windows path's "\\" would be an escape in a YAML text.
  std::string expand(std::string text) const {
    // The search starts from the front again after each replacement, so it ends only if the
    // inserted path does not itself contain the key.
    const std::string key = "{game}";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), game().generic_string());
    }
    return text;
  }

  // `result` is a record on success, otherwise the exit code: 0 after help, 1 for bad values or
  // files, 2 for usage errors. std::get throws on the wrong alternative, which fails a test that
  // did not expect it.
  struct Run {
    std::variant<UploaderCLIArgs, int> result;
    std::string out;
    std::string err;
  };

  // Runs the parser with `args`; with `file`, the file is written to the
  // working directory and named by a relative "-c". `environment` and `input`
  // stand for the process's environment and standard input.
  Run run(std::vector<std::string> args, const std::optional<std::string>& file = {},
          const std::map<std::string, std::string>& environment = {},
          const std::optional<std::string>& input = std::nullopt, bool engine = false) const {
    std::vector<std::string> argv = {"/opt/zepra/ZEPRAUploaderCLI"};
    if (file) {
      dir_.write("work/run.yaml", expand(*file));
      argv.insert(argv.end(), {"-c", "run.yaml"});
    }
    for (auto& arg : args) argv.push_back(expand(arg));
    std::ostringstream out, err;
    std::istringstream in(input.value_or(""));
    ParseContext context{work(), bin()};
    // The map is captured by copy. A name that is absent gives nullopt and a variable set to
    // nothing gives an empty string, so the parser's treatment of the two can be tested
    // separately.
    context.environment = [environment](const std::string& name) -> std::optional<std::string> {
      const auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    // An empty `input` still connects a stream, one with nothing in it; without `input` the
    // context keeps its default. The stream is a local of run() because the context holds a
    // pointer to it until the parse is over.
    if (input) context.standard_input = &in;
    context.zero_resume_count_is_given = engine;
    auto result = parse_command_line(argv, out, err, context);
    return {std::move(result), out.str(), err.str()};
  }

  test::TempDir dir_;
};

const std::vector<std::string> VALID = {"-g",    "G1",  "-s", "{game}", "-d",
                                        "Build", "-id", "me", "-pw",    "secret"};

// An option repeated in `extra` overrides the one in VALID, as the last value counts: with "-s",
// "build" added, the source is build although VALID already names {game}.
std::vector<std::string> valid_with(std::vector<std::string> extra) {
  std::vector<std::string> out = VALID;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Complete without the option and display_setting sections, which cases append through
// full_file_with(). The source is quoted since the path put in for {game} could hold characters
// with a meaning in YAML.
constexpr const char* FULL_FILE = R"(build_info:
  game_id: B
  source: "{game}"
  description: From file
credential:
  user_id: file-user
  password: file-pw
)";

// The base text ends in a line break, so `extra` starts at the left margin and has to open with a
// top-level section name.
std::string full_file_with(const std::string& extra) { return std::string(FULL_FILE) + extra; }

// A complete file in flow style; `item` is one more build_info entry (a later
// repetition of a key wins).
std::string flow_file(const std::string& item) {
  // `item` stands last so that it can override: a second source entry replaces '{game}'. It has to
  // be in flow style itself, since it sits inside the braces. The text ends in a line break so
  // that a case can add further lines.
  return "build_info: {game_id: B, source: '{game}', description: D, " + item +
         "}\ncredential: {user_id: u, password: p}\n";
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> file;
  // The record's checks; absent when the run must fail.
  std::function<void(const UploaderCLIArgs&)> check;
  int exit_code = 0;
  // The exact standard error, or a part of it with `err_is_part`.
  std::string err;
  bool err_is_part = false;
};

// Each item is settled by itself: the command line first, then the file, then a default where
// there is one. An empty text counts as not given. For the resume count, 0 on the command line
// also counts as not given, so -rc 0 takes the file's value, even a 0, and without one gives 3. A
// negative -rc gives 3 at once and skips the file's 5. In the file, 0x0A is read as 10, while
// text, fractions, booleans and negative numbers give 3.
TEST_F(UploaderCLIArgsParserTest, CommandLineAndFileMakeOneRecord) {
  // The limit of 60 applies before trimming. A blank, 59 letters and a blank are 61 characters and
  // fail, though 59 would remain; a blank, a tab, 57 letters and U+3000 are 60, pass, and are kept
  // as the 57 letters.
  const std::string sixty(60, 'x');
  // Each syllable takes three bytes in UTF-8, so this text has 180 bytes but 60 code points; it
  // passes because code points are counted.
  const std::string sixty_hangul = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "가";
    return s;
  }();
  // Exit code 2 is for arguments that cannot be used as written, 1 for items found bad once the
  // sources are merged and for a file that cannot be read. The same value can differ by source:
  // kova9 is refused after -e but means SANDBOX in the file. Positions in the messages follow from
  // the texts: the byte C3 comes after 12 bytes of "build_info:" with its line break and 11 of "
  // game_id: ", so at offset 23, and a tag after those 11 characters starts in column 12.
  const std::vector<Case> cases = {
      {"command line wins over the file",
       {"-g", "A"},
       FULL_FILE,
       [](const UploaderCLIArgs& a) {
         EXPECT_EQ(a.game_id(), "A");
         EXPECT_EQ(a.user_id(), "file-user");
       }},
      {"empty command-line value falls back to the file",
       {"-g", "", "--user-id="},
       FULL_FILE,
       [](const UploaderCLIArgs& a) {
         // Both ways of giving an empty value, a separate empty argument and --user-id= with
         // nothing after it, count as not given.
         EXPECT_EQ(a.game_id(), "B");
         EXPECT_EQ(a.user_id(), "file-user");
       }},
      {"no env anywhere is LIVE", VALID, std::nullopt,
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.env(), ZEPRAEnv::LIVE); }},
      {"-e in any case", valid_with({"-e", "qa"}), std::nullopt,
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.env(), ZEPRAEnv::QA); }},
      {"-e kova9 is a usage error", valid_with({"-e", "kova9"}), std::nullopt, nullptr, 2,
       "ZEPRAUploaderCLI: error: argument -e/--env/--environment: invalid choice: 'kova9'", true},
      {"file env kova9 is SANDBOX",
       {},
       flow_file("env: kova9"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.env(), ZEPRAEnv::SANDBOX); }},
      {"file env prod is invalid", {}, flow_file("env: prod"), nullptr, 1, items_message("`env`")},
      {"file env empty is LIVE",
       {},
       flow_file("env: ''"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.env(), ZEPRAEnv::LIVE); }},
      {"no options at all",
       {},
       std::nullopt,
       nullptr,
       1,
       items_message("`game_id`, `source`, `description`, `user_id`, `password`")},
      {"invalid items in order",
       {"-g", "G", "-s", "{game}", "-d", std::string(61, 'd'), "-id", "u"},
       "build_info:\n  env: nowhere\n",
       nullptr,
       1,
       items_message("`env`, `description`, `password`")},
      {"description of 60 characters",
       {"-d", sixty},
       FULL_FILE,
       [&](const UploaderCLIArgs& a) { EXPECT_EQ(a.description(), sixty); }},
      {"description of 60 code points",
       {"-d", sixty_hangul},
       FULL_FILE,
       [&](const UploaderCLIArgs& a) { EXPECT_EQ(a.description(), sixty_hangul); }},
      {"description of 61 characters",
       {"-d", sixty + "x"},
       FULL_FILE,
       nullptr,
       1,
       items_message("`description`")},
      {"61 characters that trim to 59",
       {"-d", " " + std::string(59, 'x') + " "},
       FULL_FILE,
       nullptr,
       1,
       items_message("`description`")},
      {"60 characters are trimmed",
       {"-d", " \t" + std::string(57, 'x') + "\u3000"},
       FULL_FILE,
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.description(), std::string(57, 'x')); }},
      {"a stray byte is no white space",
       {"-d", "\xA0x\x85"},
       FULL_FILE,
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.description(), "\xA0x\x85"); }},
      {"blanks-only description passes on empty",
       {"-d", "   "},
       FULL_FILE,
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.description(), ""); }},
      {"-rc -1 gives 3, whatever the file says",
       {"-rc", "-1"},
       full_file_with("option:\n  resume_count: 5\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 3); }},
      {"-rc 0 falls back to the file's 0",
       {"-rc", "0"},
       full_file_with("option:\n  resume_count: 0\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 0); }},
      {"-rc 0 without a file value is 3", valid_with({"-rc", "0"}), std::nullopt,
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 3); }},
      {"-rc wins",
       {"--resume-count=7"},
       full_file_with("option:\n  resume_count: 5\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 7); }},
      {"file resume_count 5",
       {},
       full_file_with("option:\n  resume_count: 5\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 5); }},
      {"file resume_count in YAML 1.1 hex",
       {},
       full_file_with("option:\n  resume_count: 0x0A\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 10); }},
      {"quoted \"5\" is text: 3",
       {},
       full_file_with("option:\n  resume_count: \"5\"\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 3); }},
      {"negative resume_count: 3",
       {},
       full_file_with("option:\n  resume_count: -2\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 3); }},
      {"fraction resume_count: 3",
       {},
       full_file_with("option:\n  resume_count: 2.5\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 3); }},
      {"boolean resume_count: 3",
       {},
       full_file_with("option:\n  resume_count: yes\n"),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.resume_count(), 3); }},
      {"-rc that is no number", valid_with({"-rc", "many"}), std::nullopt, nullptr, 2,
       "argument -rc/--resume-count: invalid int value", true},
      {"unquoted yes hides logs",
       {},
       full_file_with("display_setting:\n  hide_logs: yes\n"),
       [](const UploaderCLIArgs& a) {
         // Unquoted yes is a boolean under YAML 1.1; in quotes it is text and does not switch the
         // flag on.
         EXPECT_TRUE(a.hide_logs());
         EXPECT_FALSE(a.hide_progress());
       }},
      {"quoted \"yes\" is text",
       {},
       full_file_with("display_setting:\n  hide_logs: \"yes\"\n"),
       [](const UploaderCLIArgs& a) { EXPECT_FALSE(a.hide_logs()); }},
      {"OFF, On and 1",
       {},
       full_file_with("display_setting:\n  hide_logs: OFF\n  hide_progress: On\n"),
       [](const UploaderCLIArgs& a) {
         EXPECT_FALSE(a.hide_logs());
         EXPECT_TRUE(a.hide_progress());
       }},
      {"a number is no boolean",
       {},
       full_file_with("display_setting:\n  hide_logs: 1\n"),
       [](const UploaderCLIArgs& a) { EXPECT_FALSE(a.hide_logs()); }},
      {"flags win over a false file value",
       {"-hl", "--hide-progress"},
       full_file_with("display_setting:\n  hide_logs: false\n"),
       [](const UploaderCLIArgs& a) {
         // The command line can switch a flag on and the file's false does not switch it off
         // again; hide_progress needs no entry in the file.
         EXPECT_TRUE(a.hide_logs());
         EXPECT_TRUE(a.hide_progress());
       }},
      {"empty credential section with the command line",
       {"-id", "u", "-pw", "p"},
       "build_info:\n  game_id: B\n  source: '{game}'\n  description: D\ncredential:\n",
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.user_id(), "u"); }},
      {"empty credential section alone",
       {},
       "build_info:\n  game_id: B\n  source: '{game}'\n  description: D\ncredential:\n",
       nullptr,
       1,
       items_message("`user_id`, `password`")},
      {"byte-order mark",
       {},
       "\xEF\xBB\xBF" + std::string(FULL_FILE),
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.game_id(), "B"); }},
      {"empty file", VALID, "", [](const UploaderCLIArgs& a) { EXPECT_EQ(a.game_id(), "G1"); }},
      {"comments only", VALID, "# nothing yet\n",
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.game_id(), "G1"); }},
      {"other sections and keys are ignored, keys match exactly", VALID,
       "extra: [1, 2]\nbuild_info:\n  Game_ID: X\n  note: {a: 1}\n",
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.game_id(), "G1"); }},
      {"scalars count as written",
       {},
       "build_info: {game_id: 0123, source: '{game}', description: 2024-05-01}\n"
       "credential: {user_id: yes, password: 1_000}\n",
       [](const UploaderCLIArgs& a) {
         // YAML 1.1 would make these an octal number, a date, a boolean and an integer with a
         // digit separator. Items that are text take the characters as written, so 0123 does not
         // become 83 and 1_000 keeps its underscore.
         EXPECT_EQ(a.game_id(), "0123");
         EXPECT_EQ(a.description(), "2024-05-01");
         EXPECT_EQ(a.user_id(), "yes");
         EXPECT_EQ(a.password().value(), "1_000");
       }},
      {"a list or a mapping is no text",
       {},
       "build_info: {game_id: [1], source: {a: b}, description: D}\n"
       "credential: {user_id: u, password: [p]}\n",
       nullptr,
       1,
       items_message("`game_id`, `source`, `password`")},
      {"null values are missing",
       {},
       "build_info: {game_id: ~, source: '{game}', description: null}\n"
       "credential: {user_id: u, password: p}\n",
       nullptr,
       1,
       items_message("`game_id`, `description`")},
      {"a file that is no mapping", VALID, "- build_info\n", nullptr, 1,
       "Error: Failed to read config file: TypeError: the file must hold a mapping of sections, "
       "not a sequence\n"},
      {"a section that is no mapping", VALID, "credential: me\n", nullptr, 1,
       "Error: Failed to read config file: TypeError: section 'credential' must be a mapping of "
       "keys, not a scalar\n"},
      {"YAML syntax error", VALID, "build_info:\n  game_id: [B\n", nullptr, 1,
       "Error: Failed to read config file: YAMLError: error at line ", true},
      {"two documents", VALID, "a: 1\n---\nb: 2\n", nullptr, 1,
       "Error: Failed to read config file: YAMLError: expected a single document", true},
      {"a tag outside the standard set", VALID, "build_info:\n  game_id: !secret x\n", nullptr, 1,
       "Error: Failed to read config file: YAMLError: could not determine a constructor for the "
       "tag '!secret' (line 2, column 12)\n"},
      {"a tag error on the password", VALID, "credential:\n  password: !!int \"pw-1\"\n", nullptr,
       1,
       "Error: Failed to read config file: YAMLError: the value is not a valid !!int value (line "
       "2, column 13)\n"},
      {"a tag error elsewhere", VALID, "build_info:\n  game_id: !!int \"g-1\"\n", nullptr, 1,
       "Error: Failed to read config file: YAMLError: 'g-1' is not a valid !!int value", true},
      {"bytes that are not UTF-8", VALID, "build_info:\n  game_id: \xC3\x28\n", nullptr, 1,
       "Error: Failed to read config file: UnicodeDecodeError: 'utf-8' codec can't decode byte "
       "at position 23",
       true},
      {"unknown option", valid_with({"-x"}), std::nullopt, nullptr, 2,
       "ZEPRAUploaderCLI: error: unrecognized argument: '-x'", true},
      {"missing value",
       {"-g"},
       std::nullopt,
       nullptr,
       2,
       "ZEPRAUploaderCLI: error: argument -g/--game-id: expected one argument",
       true},
      {"a source that does not exist", valid_with({"-s", "nowhere"}), std::nullopt, nullptr, 2,
       "argument -s/--source: path does not exist: 'nowhere'", true},
      {"a source that is a file",
       {},
       flow_file("source: '{game}/../work/run.yaml'"),
       nullptr,
       1,
       items_message("`source`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run result = run(c.args, c.file);
    if (c.check) {
      ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(result.result)) << result.err;
      EXPECT_EQ(result.err, "");
      c.check(std::get<UploaderCLIArgs>(result.result));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<int>(result.result));
    EXPECT_EQ(std::get<int>(result.result), c.exit_code);
    EXPECT_EQ(result.out, "");
    if (c.err_is_part) {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    } else {
      // Messages compared as a whole also guard what is left out: the bad !!int tag on the
      // password is reported by position without the value, while the one on game_id quotes 'g-1'.
      EXPECT_EQ(result.err, c.err);
    }
    // A usage error prints the usage text before its message, which is why the cases with exit
    // code 2 compare a part of the output.
    if (c.exit_code == 2) {
      EXPECT_TRUE(result.err.starts_with("usage: ZEPRAUploaderCLI [-h]"));
    }
  }
}

// The YAML rules of the file that decide what reaches the record, and the
// file's bounds.
TEST_F(UploaderCLIArgsParserTest, FileValuesReachTheRecordWhole) {
  // The cases with these two texts check the password because it stands in the last line: it
  // arrives as file-pw only if the breaks before it were seen and no CR stuck to the value.
  std::string cr_only = FULL_FILE, crlf;
  for (char& c : cr_only) {
    if (c == '\n') c = '\r';
  }
  for (char c : std::string(FULL_FILE)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Forty brackets pass the limit of 32 levels. They are left open, so the depth has to be
  // reported before the missing closing brackets are.
  std::string deep = "build_info: ";
  for (int i = 0; i < 40; ++i) deep += "[";
  // a0 holds ten scalars and each later list repeats the one before ten times: 100 in a1, 1000 in
  // a2, 10000 in a3, 100000 in a4. Five short lines thus pass the limit of 10000 values, because
  // an alias is counted with its contents.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 5; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev +
            ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev +
            ", " + prev + ", " + prev + "]\n";
  }
  const std::string read_failure = "Error: Failed to read config file: ";
  // The texts with a raw NUL carry the s suffix, as a plain literal would be cut at the NUL when
  // made into a string. Columns count from 1: in "x: &a [*a]" the alias is the eighth character.
  // For the unterminated quote behind an anchor the position is that of the anchor, column 12, not
  // of the quote in column 15.
  const std::vector<Case> cases = {
      {"escapes \\N \\_ \\L \\P resolve to UTF-8",
       {},
       flow_file("game_id: \"\\N\\_\\L\\P\\x85\\u00A0\xE2\x80\x85\""),
       [](const UploaderCLIArgs& a) {
         EXPECT_EQ(a.game_id(),
                   "\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\xC2\xA0\xE2\x80\x85");
       }},
      {"a NUL byte or an escaped NUL makes the item invalid",
       {},
       "build_info: {game_id: P\0n, source: '{game}', description: \"D\\0\"}\n"s +
           "credential: {user_id: \"u\\0\", password: 'p\0q'}\n"s,
       nullptr,
       1,
       items_message("`game_id`, `description`, `user_id`, `password`")},
      {"an escaped surrogate", VALID, flow_file("game_id: \"\\uD800\""), nullptr, 1,
       read_failure + "YAMLError: error at line 1, column ", true},
      {"CR line ends",
       {},
       cr_only,
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.password().value(), "file-pw"); }},
      {"CR LF line ends",
       {},
       crlf,
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.password().value(), "file-pw"); }},
      {"merge key: own keys win, a later merge wins, in a list the first",
       {},
       "a: &a {game_id: A, description: DA}\nb: &b {game_id: B, source: '{game}'}\n"
       "c: &c {user_id: C, password: PC}\nd: &d {user_id: D}\n"
       "build_info: {<<: *a, <<: *b, description: own}\n"
       "credential:\n  <<: [*d, *c]\n",
       [](const UploaderCLIArgs& a) {
         // Of the two merges in build_info the later one decides: b turns A into B and brings the
         // source, and the section's own description beats DA. In the list [*d, *c] the first
         // wins, so user_id is D, and c fills in the password that d lacks.
         EXPECT_EQ(a.game_id(), "B");
         EXPECT_EQ(a.description(), "own");
         EXPECT_EQ(a.user_id(), "D");
         EXPECT_EQ(a.password().value(), "PC");
       }},
      {"merged sections and merges inside merged mappings",
       {},
       "base: &base {user_id: u, password: p}\nmore: &more {<<: *base, password: q}\n"
       "all: &all {credential: *more}\n<<: *all\n"
       "build_info: {game_id: B, source: '{game}', description: D}\n",
       [](const UploaderCLIArgs& a) {
         // The credential section reaches the top level through the merge of `all`. Within `more`,
         // its own password q beats p from `base`, while the user comes through from `base`.
         EXPECT_EQ(a.user_id(), "u");
         EXPECT_EQ(a.password().value(), "q");
       }},
      {"a repeated section that merges the one before",
       {},
       "credential: &c {user_id: u}\ncredential: {<<: *c, password: p}\n"
       "build_info: {game_id: B, source: '{game}', description: D}\n",
       [](const UploaderCLIArgs& a) {
         // The second credential section replaces the first, so the user is there only because the
         // section merges it in.
         EXPECT_EQ(a.user_id(), "u");
         EXPECT_EQ(a.password().value(), "p");
       }},
      {"a quoted << is a key like any other",
       {},
       flow_file("'<<': {game_id: X}") + "x: &x {a: 1}\n",
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.game_id(), "B"); }},
      {"quotes inside plain and quoted scalars",
       {},
       flow_file("description: it's \"fine\"") + "z: ['it''s', \"a\\\"b\\\\\"]\n",
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.description(), "it's \"fine\""); }},
      {"an alias used again",
       {},
       "c: &c {user_id: u, password: p}\ncredential: *c\n"
       "build_info: {game_id: B, source: '{game}', description: D}\n",
       [](const UploaderCLIArgs& a) { EXPECT_EQ(a.user_id(), "u"); }},
      {"merging a scalar", VALID, "a: &a 1\nbuild_info: {<<: *a}\n", nullptr, 1,
       read_failure + "YAMLError: expected a mapping or list of mappings for merging", true},
      {"the !!merge tag", VALID, "a: &a {x: 1}\nb: {!!merge <<: *a}\n", nullptr, 1,
       read_failure + "YAMLError: could not determine a constructor for the tag '!!merge'", true},
      {"an unterminated double-quoted scalar", VALID,
       "build_info:\n  game_id: \"B\n  description: x\n", nullptr, 1,
       read_failure +
           "YAMLError: error at line 2, column 12: a quoted scalar has no closing quote\n"},
      {"an unterminated single-quoted scalar behind an anchor", VALID,
       "build_info:\n  game_id: &g 'it''s\n", nullptr, 1,
       read_failure +
           "YAMLError: error at line 2, column 12: a quoted scalar has no closing quote\n"},
      {"a self-referencing alias", VALID, "x: &a [*a]\n", nullptr, 1,
       read_failure +
           "YAMLError: error at line 1, column 8: an alias refers to a node that holds it\n"},
      {"a section holding itself", VALID, "build_info: &a {me: *a}\n", nullptr, 1,
       read_failure + "YAMLError: error at line 1, column 21: an alias refers to a node that holds "
                      "it\n"},
      {"nesting too deep", VALID, deep, nullptr, 1, ": nested deeper than 32 levels\n", true},
      {"an alias bomb", VALID, bomb, nullptr, 1,
       ": more than 10000 values (each alias counted with everything it repeats)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run result = run(c.args, c.file);
    if (c.check) {
      ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(result.result)) << result.err;
      c.check(std::get<UploaderCLIArgs>(result.result));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<int>(result.result));
    EXPECT_EQ(std::get<int>(result.result), c.exit_code);
    if (c.err_is_part) {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
      EXPECT_TRUE(result.err.starts_with(read_failure)) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
  }
}

// Every value that the parser accepted reaches the engine as the same value,
// also one that looks like an option name.
TEST_F(UploaderCLIArgsParserTest, EngineCommandLineCarriesEveryValue) {
  // The = form ties a value to its option even if the value reads like another option: -g=-s is a
  // game ID of -s. A count of 0 would be turned into 3 by this first parse, so the test uses 5.
  const Run first =
      run({"-g=-s", "-s", "{game}", "-d=--help", "-id=-pw", "-pw=-s", "-rc", "5", "-hl"});
  ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(first.result)) << first.err;
  const auto& args = std::get<UploaderCLIArgs>(first.result);
  std::vector<std::string> argv = args.to_command_list();
  // The first two items are the environment option and its value. In the list the values that
  // start with a dash are joined to their option with =, while the source and the count remain
  // separate items. The source is already resolved to its canonical path.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
            (std::vector<std::string>{"-g=-s", "-s", fs::canonical(game()).string(), "-d=--help",
                                      "-id=-pw", "-pw=-s", "-rc", "5", "-hl"}));
  const auto masked = args.to_command_list(true);
  // The joined form is one item, so masking has to keep the option name and replace what follows
  // the =. Item 7 comes after the environment pair, -g=-s, the source pair, -d=--help and -id=-pw.
  EXPECT_EQ(masked[7], "-pw=********");
  argv.insert(argv.begin(), "ZEPRAUploaderCLICore");
  std::ostringstream out, err;
  auto again = parse_command_line(argv, out, err, {work(), bin()});
  ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(again)) << err.str();
  // The textual form masks the password, so equal texts say nothing about it and it is compared
  // separately.
  EXPECT_EQ(std::get<UploaderCLIArgs>(again).to_string(), args.to_string());
  EXPECT_EQ(std::get<UploaderCLIArgs>(again).password().value(), "-s");
}

// --json and --dry-run reach the record and the engine's command line; the
// result file is taken from the working directory and stays the command's.
TEST_F(UploaderCLIArgsParserTest, RunOutputOptions) {
  const Run given = run({"-g", "G", "-s", "{game}", "-d", "D", "-id", "u", "-pw", "p", "--json",
                         "--dry-run", "--result-file", "out/result.json"});
  ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(given.result)) << given.err;
  const auto& args = std::get<UploaderCLIArgs>(given.result);
  EXPECT_TRUE(args.json());
  EXPECT_TRUE(args.dry_run());
  EXPECT_EQ(args.result_file(), work() / "out" / "result.json");
  const auto argv = args.to_command_list();
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"--json", "--dry-run"}));

  const Run plain = run({"-g", "G", "-s", "{game}", "-d", "D", "-id", "u", "-pw", "p"});
  ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(plain.result));
  EXPECT_FALSE(std::get<UploaderCLIArgs>(plain.result).json());
  EXPECT_FALSE(std::get<UploaderCLIArgs>(plain.result).result_file());

  // An empty path is a bad value and gives 1 with its own message; an option without a value is a
  // usage error and gives 2.
  const Run empty =
      run({"-g", "G", "-s", "{game}", "-d", "D", "-id", "u", "-pw", "p", "--result-file", ""});
  EXPECT_EQ(std::get<int>(empty.result), 1);
  EXPECT_EQ(empty.err, "Error: the --result-file path is empty\n");
  const Run missing =
      run({"-g", "G", "-s", "{game}", "-d", "D", "-id", "u", "-pw", "p", "--result-file"});
  EXPECT_EQ(std::get<int>(missing.result), 2);
}

TEST_F(UploaderCLIArgsParserTest, RelativeSourceIsCheckedFromWorkingDirThenResolvedFromExeDir) {
  // -s is tested as written from the working directory ...
  EXPECT_EQ(std::get<int>(run(valid_with({"-s", "build"})).result), 2);
  // ... but the value then leads from the executable's directory.
  fs::create_directories(work() / "build");
  // build now exists in the working directory, which satisfies the first check, but not beside the
  // executable, so the failure changes from a usage error to an invalid source.
  EXPECT_EQ(run(valid_with({"-s", "build"})).err, items_message("`source`"));

  fs::create_directories(bin() / "build" / "sub");
  auto result = run(valid_with({"-s", "build/sub/../."}));
#if !defined(_WIN32)  // Windows resolves ".." in the text: there build/sub/.. is build
  ASSERT_EQ(std::get<int>(result.result), 2) << "build/sub does not exist in the working dir";
#endif
  result = run(valid_with({"-s", "build"}));
  ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(result.result)) << result.err;
  EXPECT_EQ(std::get<UploaderCLIArgs>(result.result).source(), fs::canonical(bin() / "build"));

  // The file's relative source leads from the executable's directory too, not
  // from the file's folder.
  result = run({},
               "build_info: {game_id: B, source: build/sub/.., description: D}\n"
               "credential: {user_id: u, password: p}\n");
  // build/sub is missing from the working directory, so the value passes only because a source
  // from the file skips the check made for -s. The stored path is canonical, with sub/.. resolved
  // away.
  ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(result.result)) << result.err;
  EXPECT_EQ(std::get<UploaderCLIArgs>(result.result).source(), fs::canonical(bin() / "build"));
}

TEST_F(UploaderCLIArgsParserTest, ConfigPathErrorsAndAppConfig) {
  fs::create_directories(work() / "settings.d");
  auto result = run(valid_with({"-c", "settings.d"}));
  // A folder exists, so it gets past the check of the -c argument and fails when it is read: exit
  // code 1, not 2.
  ASSERT_EQ(std::get<int>(result.result), 1);
  EXPECT_TRUE(result.err.starts_with("Error: Failed to read config file: OSError: ")) << result.err;

  // Only regular files of a bounded size are read.
  dir_.write("work/large.yaml", "a: [" + std::string(MAX_RUN_SETTINGS_FILE_SIZE, '1') + "]\n");
  // The four characters before the repeated digit and the two after it put the file six bytes over
  // the limit.
  result = run(valid_with({"-c", "large.yaml"}));
  ASSERT_EQ(std::get<int>(result.result), 1);
  EXPECT_EQ(result.err, "Error: Failed to read config file: ValueError: '" +
                            (work() / "large.yaml").string() +
                            "' is larger than 256 KiB; a run settings file holds a few lines\n");
#if !defined(_WIN32)  // a Linux device
  // Read as a file, the device would look empty, and an empty file is accepted; the refusal
  // therefore depends on the check for a regular file.
  result = run(valid_with({"-c", "/dev/null"}));
  ASSERT_EQ(std::get<int>(result.result), 1);
  EXPECT_EQ(result.err,
            "Error: Failed to read config file: OSError: cannot read '/dev/null': not a regular "
            "file\n");
#endif

  result = run(valid_with({"-c", "absent.yaml"}));
  ASSERT_EQ(std::get<int>(result.result), 2);
  EXPECT_NE(result.err.find("argument -c/--config: path does not exist: 'absent.yaml'"),
            std::string::npos);

  dir_.write("work/app/config.json", "{}");
  // A relative -ac leads from the working directory, unlike -s, and is stored in canonical form
  // without the detour through "..".
  result = run(valid_with({"-ac", "app/../app/config.json"}));
  ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(result.result)) << result.err;
  EXPECT_EQ(std::get<UploaderCLIArgs>(result.result).app_config(),
            fs::canonical(work() / "app" / "config.json"));
  result = run(VALID);
  EXPECT_EQ(std::get<UploaderCLIArgs>(result.result).app_config(), std::nullopt);
}

TEST_F(UploaderCLIArgsParserTest, HelpGoesToStandardOutput) {
  // Help ends the parse successfully although -x is unknown and required items are missing.
  const Run result = run({"-g", "x", "--help", "-x"});
  ASSERT_EQ(std::get<int>(result.result), 0);
  EXPECT_TRUE(result.out.starts_with("usage: ZEPRAUploaderCLI [-h] [-c CONFIG]")) << result.out;
  EXPECT_EQ(result.err, "");
}

// The credentials off the command line: one line of standard input, the
// environment, the file; each after the one before it.
TEST_F(UploaderCLIArgsParserTest, CredentialsFromStandardInputAndTheEnvironment) {
  const std::vector<std::string> without = {"-g", "G1", "-s", "{game}", "-d", "Build"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = without;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  const std::map<std::string, std::string> env = {{"ZEPRA_PASSWORD", "env-pw"},
                                                  {"ZEPRA_USER_ID", "env-user"}};
  const std::string file = "credential:\n  user_id: file-user\n  password: file-pw\n";
  // The first case has a second line, which must stay out of the password; CR LF is taken off
  // whole. 5000 characters pass the limit of 4096 bytes. An input of "" is a stream with no line
  // and an error, while a variable set to "" falls through to the next source.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::optional<std::string> input;
    std::string user_id;
    std::string password;  // empty: the run fails
    PasswordSource source = PasswordSource::COMMAND_LINE;
    std::string err = "";
  } cases[] = {
      {"a line with LF",
       with({"-id", "me", "--password-stdin"}),
       {},
       {},
       "in-pw\nnext\n",
       "me",
       "in-pw",
       PasswordSource::STANDARD_INPUT},
      {"a line with CR LF",
       with({"-id", "me", "--password-stdin"}),
       {},
       {},
       "in-pw\r\n",
       "me",
       "in-pw",
       PasswordSource::STANDARD_INPUT},
      {"a last line without a break",
       with({"-id", "me", "--password-stdin"}),
       {},
       {},
       "in-pw",
       "me",
       "in-pw",
       PasswordSource::STANDARD_INPUT},
      {"standard input over the environment",
       with({"--password-stdin"}),
       {},
       env,
       "in-pw\n",
       "env-user",
       "in-pw",
       PasswordSource::STANDARD_INPUT},
      {"the environment alone",
       without,
       {},
       env,
       {},
       "env-user",
       "env-pw",
       PasswordSource::ENVIRONMENT},
      {"the command line over the environment",
       with({"-id", "me", "-pw", "cli-pw"}),
       {},
       env,
       {},
       "me",
       "cli-pw",
       PasswordSource::COMMAND_LINE},
      {"the environment over the file",
       without,
       file,
       env,
       {},
       "env-user",
       "env-pw",
       PasswordSource::ENVIRONMENT},
      {"the file", without, file, {}, {}, "file-user", "file-pw", PasswordSource::FILE},
      {"an empty variable counts as not given",
       without,
       file,
       {{"ZEPRA_PASSWORD", ""}, {"ZEPRA_USER_ID", ""}},
       {},
       "file-user",
       "file-pw",
       PasswordSource::FILE},
      {"no input at all",
       with({"-id", "me", "--password-stdin"}),
       {},
       {},
       "",
       "",
       "",
       PasswordSource::STANDARD_INPUT,
       "Error: Failed to read the password from standard input: ValueError: standard input is "
       "empty\n"},
      {"a line too long",
       with({"-id", "me", "--password-stdin"}),
       {},
       {},
       std::string(5000, 'x'),
       "",
       "",
       PasswordSource::STANDARD_INPUT,
       "Error: Failed to read the password from standard input: ValueError: the line is longer "
       "than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run result = run(c.args, c.file, c.env, c.input);
    // An empty password marks a case that must fail; its user and source are not looked at, and
    // the message is compared whole.
    if (c.password.empty()) {
      ASSERT_TRUE(std::holds_alternative<int>(result.result));
      EXPECT_EQ(std::get<int>(result.result), 1);
      EXPECT_EQ(result.err, c.err);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(result.result)) << result.err;
    const auto& args = std::get<UploaderCLIArgs>(result.result);
    EXPECT_EQ(args.user_id(), c.user_id);
    EXPECT_EQ(args.password().value(), c.password);
    // The source describes the password alone: with --password-stdin and ZEPRA_USER_ID set it is
    // STANDARD_INPUT although the user comes from the environment.
    EXPECT_EQ(args.password_source(), c.source);
  }
}

// The engine never reads a run settings file: the command's "-rc 0" reaches it
// as a count of its own.
TEST_F(UploaderCLIArgsParserTest, TheEngineReadsResumeCountZeroAsGiven) {
  const auto count = [&](bool engine) {
    const Run result = run(valid_with({"-rc", "0"}), {}, {}, {}, engine);
    return std::get<UploaderCLIArgs>(result.result).resume_count();
  };
  // Without the flag 0 means not given, and with no file to ask the count becomes the default of
  // 3; with the flag set the same 0 is kept.
  EXPECT_EQ(count(false), 3);
  EXPECT_EQ(count(true), 0);
}

TEST_F(UploaderCLIArgsParserTest, PasswordIsKeptMasked) {
  const Run result = run(valid_with({"-pw", "-s3cret"}));
  ASSERT_TRUE(std::holds_alternative<UploaderCLIArgs>(result.result)) << result.err;
  const auto& args = std::get<UploaderCLIArgs>(result.result);
  EXPECT_EQ(args.password().value(), "-s3cret");
  // Eight asterisks for a password of seven characters: the mask does not give away the length.
  EXPECT_EQ(args.password().masked_value(), "********");
}

}  // namespace
}  // namespace zepra::uploader::parse
