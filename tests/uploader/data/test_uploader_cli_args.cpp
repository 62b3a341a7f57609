/*
 * Builds UploaderCLIArgs records from one shared set of fields and checks the two forms they can
 * be turned into, the argument list for a further program and the text for people. The list
 * carries the password in clear unless masking is asked for, while the text has it masked. The
 * constructor must throw on a negative resume count.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "common/util/error.hpp"
#include "uploader/data/uploader_cli_args.hpp"

namespace zepra::uploader {
namespace {

// The blanks around the game ID and the blank and quote in the password would show up if the list
// form trimmed or quoted its values.
UploaderCLIArgs::Fields sample() {
  return {.env = common::ZEPRAEnv::SANDBOX,
          .game_id = " 42 ",
          .source = "/builds/game one",
          .description = "RC 1",
          .user_id = "dev",
          .password = common::MaskedStr("p w'd", {.display_length = 2}),
          .resume_count = 0};
}

TEST(UploaderCLIArgsTest, CommandListInOrderWithOptionalItems) {
  const UploaderCLIArgs plain(sample());
  EXPECT_EQ(plain.to_command_list(),
            (std::vector<std::string>{"-e", "SANDBOX", "-g", " 42 ", "-s", "/builds/game one", "-d",
                                      "RC 1", "-id", "dev", "-pw", "p w'd", "-rc", "0"}));

  auto fields = sample();
  fields.hide_progress = true;
  fields.hide_logs = true;
  fields.app_config = "/etc/zepra/config.json";
  fields.json = true;
  fields.dry_run = true;
  // The program that was given the result file writes it; it is not passed on.
  fields.result_file = "/ci/result.json";
  const UploaderCLIArgs full(fields);
  const auto clear = full.to_command_list();
  // Seven name and value pairs make 14 items; the two hide flags, -ac with its path, --json and
  // --dry-run add six.
  ASSERT_EQ(clear.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(clear.begin() + 14, clear.end()),
            (std::vector<std::string>{"-hp", "-hl", "-ac", "/etc/zepra/config.json", "--json",
                                      "--dry-run"}));
  EXPECT_TRUE(full.to_string().ends_with(", json=True, dry_run=True)")) << full.to_string();

  // The masked list differs only in the item after "-pw": eight "*", whatever
  // mask settings the password came with.
  auto masked = full.to_command_list(true);
  ASSERT_EQ(masked.size(), clear.size());
  EXPECT_EQ(masked[11], "********");
  // With -pw at index 10, its value is item 11. Putting the clear value back lets one comparison
  // cover the other 19 items.
  masked[11] = clear[11];
  EXPECT_EQ(masked, clear);
}

TEST(UploaderCLIArgsTest, TextualFormMasksThePassword) {
  auto fields = sample();
  fields.hide_logs = true;
  const UploaderCLIArgs args(fields);
  const std::string expected =
      "UploaderCLIArgs(env=SANDBOX, game_id=' 42 ', source='/builds/game one', "
      "description='RC 1', user_id='dev', password=********, hide_progress=False, "
      "hide_logs=True, resume_count=0, app_config=None)";
  EXPECT_EQ(args.to_string(), expected);
  std::ostringstream out;
  out << args;
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(out.str().find("p w"), std::string::npos);
}

TEST(UploaderCLIArgsTest, RefusesANegativeResumeCount) {
  auto fields = sample();
  fields.resume_count = -1;
  EXPECT_THROW(UploaderCLIArgs{fields}, common::ValueError);
}

}  // namespace
}  // namespace zepra::uploader
