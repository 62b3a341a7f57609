/*
 * Checks a table-driven option parser from its constructor to its error and help texts. Most tests
 * build a parser from the same table, pass it an argument list and a directory for relative paths,
 * and look first at the status of the outcome, then at the stored options or the error text. The
 * last test goes after the constructor itself, which must reject bad option names before anything
 * is parsed.
 */
#include <gtest/gtest.h>

#include "common/util/error.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/parse/option_parser.hpp"

namespace zepra::uploader::parse {
namespace {

using Status = ParseOutcome::Status;

// The expected usage text follows the order of these rows, so moving or adding a row changes it.
// The extra true on the env row keeps that option out of usage and help, while parsing and error
// messages still know it.
const std::vector<OptionDefinition> TABLE = {
    {{"-g", "--game-id"}, "game_id", OptionKind::TEXT, "Game"},
    {{"-id", "--user-id"}, "user_id", OptionKind::TEXT, "User"},
    {{"-pw", "--password"}, "password", OptionKind::TEXT, "Password"},
    {{"-hp", "--hide-progress"}, "hide_progress", OptionKind::FLAG, "Hide"},
    {{"-rc", "--resume-count"}, "resume_count", OptionKind::INTEGER, "Count"},
    {{"-e", "--env"}, "env", OptionKind::CHOICE, "Env", true, {"DEV", "QA", "LIVE"}},
    {{"-s", "--source"}, "source", OptionKind::EXISTING_PATH, "Source"},
};

TEST(OptionParserTest, ValueForms) {
  test::TempDir dir;
  dir.write("data/file.txt", "x");
  const OptionParser parser("prog", TABLE);
  struct Case {
    std::vector<std::string> args;
    std::string dest;
    std::string text;  // the kept text, or the number for resume_count
  };
  // An attached value is split at the first '=', so "--game-id=A=B" keeps "A=B", and the last of
  // repeated options wins. Integers outside 64 bits are clamped, not refused: twenty nines become
  // 9223372036854775807. A choice matches in any case but is stored as the table spells it, so
  // "qa" becomes "QA". Paths are looked up from the given directory and kept as typed.
  const Case cases[] = {
      {{"-g", "A"}, "game_id", "A"},
      {{"-gA"}, "game_id", "A"},
      {{"-g=A"}, "game_id", "A"},
      {{"--game-id=A=B"}, "game_id", "A=B"},
      {{"--game-id", ""}, "game_id", ""},
      {{"-id", "me"}, "user_id", "me"},
      {{"-id=me"}, "user_id", "me"},
      {{"-g", "A", "-g", "B"}, "game_id", "B"},
      // A value may start with a dash unless it is one of the options.
      {{"-pw", "-secret"}, "password", "-secret"},
      {{"-pw", "--x"}, "password", "--x"},
      {{"-pw=-id"}, "password", "-id"},
      {{"-rc", "-1"}, "resume_count", "-1"},
      {{"-rc", " +4 "}, "resume_count", "4"},
      {{"-rc", "99999999999999999999"}, "resume_count", "9223372036854775807"},
      {{"-rc", "-99999999999999999999"}, "resume_count", "-9223372036854775808"},
      {{"-e", "qa"}, "env", "QA"},
      {{"--env=Live"}, "env", "LIVE"},
      {{"-s", "data/file.txt"}, "source", "data/file.txt"},
      {{"-s", "data"}, "source", "data"},
  };
  for (const Case& c : cases) {
    // Cases such as "-gA" have a single argument, so the second is read only if it exists.
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const ParseOutcome outcome = parser.parse(c.args, dir.path());
    ASSERT_EQ(outcome.status, Status::OK) << outcome.error;
    // Integers are stored as numbers and need their own accessor; " +4 " is therefore compared as
    // 4.
    if (c.dest == "resume_count") {
      EXPECT_EQ(outcome.options.integer(c.dest), std::stoll(c.text));
    } else {
      EXPECT_EQ(outcome.options.text(c.dest), c.text);
    }
  }
  const ParseOutcome flags = parser.parse({"-hp"}, dir.path());
  EXPECT_TRUE(flags.options.flag("hide_progress"));
  EXPECT_FALSE(flags.options.has("game_id"));
}

TEST(OptionParserTest, UsageErrorsNameTheOptionAndTheProblem) {
  test::TempDir dir;
  const OptionParser parser("prog", TABLE);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A known option name ends the search for a value even with '=' attached, so "-pw --user-id=me"
  // leaves -pw without one. In unknown arguments the text is cut at the first '=', which turns
  // "-pasword=s3=cret" into "-pasword=...".
  const Case cases[] = {
      {{"-x"}, "unrecognized argument: '-x'"},
      {{"stray"}, "unrecognized argument: 'stray'"},
      {{"-idme"}, "unrecognized argument: '-idme'"},    // only one-letter options take "-gX"
      {{"--game"}, "unrecognized argument: '--game'"},  // no abbreviations
      {{"-hpx"}, "unrecognized argument: '-hpx'"},
      {{"-g"}, "argument -g/--game-id: expected one argument"},
      {{"-g", "-id", "me"}, "argument -g/--game-id: expected one argument"},
      {{"-pw", "--user-id=me"}, "argument -pw/--password: expected one argument"},
      // Values that may be a secret typed in the wrong place are not quoted.
      {{"-hp=yes"}, "argument -hp/--hide-progress: ignored explicit argument"},
      {{"-h=s3cret"}, "argument -h/--help: ignored explicit argument"},
      {{"--pasword=s3cret"}, "unrecognized argument: '--pasword=...'"},
      {{"-pasword=s3=cret"}, "unrecognized argument: '-pasword=...'"},
      {{"-rc", "1.5"}, "argument -rc/--resume-count: invalid int value"},
      {{"-e", "prod"}, "argument -e/--env: invalid choice: 'prod' (choose from DEV, QA, LIVE)"},
      {{"-s", "missing"}, "argument -s/--source: path does not exist: 'missing'"},
      {{"-s", ""}, "argument -s/--source: path does not exist: ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ParseOutcome outcome = parser.parse(c.args, dir.path());
    EXPECT_EQ(outcome.status, Status::USAGE_ERROR);
    EXPECT_EQ(outcome.error, c.error);
  }
  // The placeholder is the destination name in upper case, as in game_id to GAME_ID; a flag such
  // as -hp has none.
  EXPECT_EQ(parser.format_error("bad"),
            "usage: prog [-h] [-g GAME_ID] [-id USER_ID] [-pw PASSWORD] [-hp] [-rc RESUME_COUNT] "
            "[-s SOURCE]\nprog: error: bad\n");
}

TEST(OptionParserTest, HelpListsOnlyVisibleOptions) {
  const OptionParser parser("prog", TABLE);
  for (const char* ask : {"-h", "--help"}) {
    // Help ends the parse where it is met, so the unknown "-x" behind it is not reported as an
    // error.
    EXPECT_EQ(parser.parse({"-g", "A", ask, "-x"}, ".").status, Status::HELP);
  }
  const std::string help = parser.help();
  EXPECT_TRUE(help.starts_with(parser.usage() + "\n")) << help;
  EXPECT_NE(help.find("  -id, --user-id USER_ID\n        User\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  -hp, --hide-progress\n        Hide\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("--env"), std::string::npos);
  EXPECT_EQ(parser.usage().find("-e"), std::string::npos);
}

TEST(OptionParserTest, RefusesAMalformedTable) {
  // Works on a copy, so the shared table stays as it is for the other tests.
  auto table_with = [](std::vector<std::string> names) {
    std::vector<OptionDefinition> table = TABLE;
    table.push_back({std::move(names), "extra", OptionKind::TEXT, "Extra"});
    return table;
  };
  // In order: a name already in the table, the built-in help name, no dash, three dashes, an '='
  // that would clash with attached values, and a dash with no name.
  for (const auto& names : std::vector<std::vector<std::string>>{
           {"-g"}, {"--help"}, {"x"}, {"---x"}, {"-a=b"}, {"-"}}) {
    SCOPED_TRACE(names.front());
    EXPECT_THROW(OptionParser("prog", table_with(names)), common::ValueError);
  }
}

}  // namespace
}  // namespace zepra::uploader::parse
