// The secrets of an upload conversation never reach a log file in clear, not
// even at DEBUG: the access token, the launch access key, the storage
// credentials and the AES keys of the exchange.
#include <gtest/gtest.h>

#include "common/log/handlers.hpp"
#include "common/log/logger.hpp"
#include "support/studio_fixture.hpp"
#include "support/temp_dir.hpp"
#include "uploader/core/upload_data_manager.hpp"
#include "uploader/util/request/build_upload_calls.hpp"

namespace zepra::uploader {
namespace {

using test::StudioService;

// Runs one whole upload conversation against the fixture's service while two loggers write to the
// same file at DEBUG, then searches that file for each secret that was used. The service gets its
// token, credentials and build before the first call, and the manager keeps the launch access key
// that the registration call needs. The handler is detached and closed before the file is read.
// The access key and the exchange keys are collected only after the calls, so the list of secrets
// is put together at the end.
class UploadSecretsInLogsTest : public test::StudioTest {};

TEST_F(UploadSecretsInLogsTest, NoSecretOfTheUploadConversationIsLoggedInClear) {
  const test::TempDir dir;
  auto file = std::make_shared<common::log::FileHandler>(dir / "upload.log");
  auto& tree = common::log::get_logger("PyTrellon");
  auto& root = common::log::get_logger("root");
  // One handler serves both loggers, so lines from either end up in the single file searched
  // below.
  tree.add_handler(file);
  root.add_handler(file);
  const int tree_level = tree.level();
  tree.set_level(common::log::LEVEL_DEBUG);
  root.set_level(common::log::LEVEL_DEBUG);

  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJleHBpcmVfdGltZSI6NDEwMjQ0NDgwMDAwMH0.c2ln";
  studio_.set_accepted_token(token);
  studio_.set_storage_credentials({.bucket_name = "bucket-never-logged",
                                   .access_key = "AKIANEVERLOGGED0001",
                                   .secret_key = "secret-never-logged/xyz",
                                   .region_name = "region-never-logged"});
  const std::string game(StudioService::DEMO_GAME_ID);
  studio_.add_build(game, "STOPPED");

  UploadDataManager manager(common::ZEPRAEnv::QA, "caller-1", 2);
  const auto access = access_token(token);
  ASSERT_EQ(manager.get_product_meta(game, access, "ko", "KR"), UploaderResult::OK);
  ASSERT_EQ(manager.launch_upload(access), UploaderResult::OK);
  ASSERT_EQ(manager.check_if_continuable_upload_exists(access, game), UploaderResult::OK);
  // Registration is called directly with the manager's access key, so it has to come after
  // launch_upload; the dereference needs a key to be present.
  const auto registered = http_register_upload(common::ZEPRAEnv::QA, game, access,
                                               *manager.access_key(), "KR", "caller-1");
  ASSERT_TRUE(std::get<2>(registered));
  ASSERT_EQ(manager.abort_previous_upload(access, game), UploaderResult::OK);

  tree.remove_handler(file);
  root.remove_handler(file);
  tree.set_level(tree_level);
  file->close();

  const std::string log = test::read_file(dir / "upload.log");
  // Without these two checks an empty log would pass, since a search for any secret in it finds
  // nothing.
  ASSERT_NE(log.find("Arguments: "), std::string::npos) << "the DEBUG lines are in the file";
  ASSERT_NE(log.find("Response body: "), std::string::npos);
  std::vector<std::string> secrets = {token,
                                      manager.access_key()->value(),
                                      "bucket-never-logged",
                                      "AKIANEVERLOGGED0001",
                                      "secret-never-logged/xyz",
                                      "region-never-logged"};
  const auto keys = studio_.issued_exchange_keys();
  // With the six values above, the two exchange keys make eight strings to search for.
  ASSERT_EQ(keys.size(), 2u);
  secrets.insert(secrets.end(), keys.begin(), keys.end());
  for (const std::string& secret : secrets) {
    // An empty string is found at position 0 of any text, so it would be reported as a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "in clear in the log: " << secret;
    // Nor the first half of it (the vector is K's first 16 characters).
    EXPECT_EQ(log.find(secret.substr(0, 16)), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace zepra::uploader
