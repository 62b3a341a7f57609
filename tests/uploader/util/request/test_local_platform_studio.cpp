// The studio service of the local platform stand-in program, as the upload
// engine and the demo meet it: the demo game, the storage credentials given on
// its command line, and the accepted token.
#include <gtest/gtest.h>

#include "common/util/http_request/http_request.hpp"
#include "support/local_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "testing/fake_platform/studio_service.hpp"
#include "uploader/core/upload_data_manager.hpp"
#include "uploader/util/request/build_upload_calls.hpp"

namespace zepra::uploader {
namespace {

TEST(LocalPlatformStudioTest, RegistersTheDemoGameWithTheGivenStorage) {
  const test::TempDir dir;
  const auto credentials = dir.write("storage.json", R"({"bucket_name": "local-bucket",
      "access_key": "LOCALACCESSKEY", "secret_key": "local/secret", "region_name": "us-east-1"})");
  // The credentials file has to exist before the program is started with its path. Declared after
  // dir, stand_in is destroyed first, so the directory outlives the program that uses it.
  const test::LocalStandIn stand_in(
      {ZEPRA_LOCAL_PLATFORM_PROGRAM, ZEPRA_UPDATER_PACKAGE, ZEPRA_UPDATER_PUBLIC_KEY},
      dir / "stand-in",
      {"--storage-credentials", credentials.string(), "--studio-access-token", "local-token"});
  stand_in.use_as_deployment();

  const common::ZEPRAUserAccessToken token("local-token", 4102444800.0);
  const std::string game(test::StudioService::DEMO_GAME_ID);
  UploadDataManager manager(common::ZEPRAEnv::LIVE, "caller-local", 3);
  // These two calls come before the registration because it needs the manager's access key;
  // ASSERT_EQ ends the test on a failure, before access_key() is dereferenced.
  ASSERT_EQ(manager.get_product_meta(game, token, "en", "US"), UploaderResult::OK);
  ASSERT_EQ(manager.launch_upload(token), UploaderResult::OK);
  const auto [status, code, record] = http_register_upload(
      common::ZEPRAEnv::LIVE, game, token, *manager.access_key(), "us-east-1", "caller-local");
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->s3_info.bucket_name.value(), "local-bucket");
  EXPECT_EQ(record->s3_info.access_key.value(), "LOCALACCESSKEY");
  EXPECT_EQ(record->s3_info.secret_key.value(), "local/secret");
  EXPECT_EQ(record->s3_info.region_name.value(), "us-east-1");
  // The registration above went past the manager, so finding the same build_id here shows that the
  // service kept the record and reports it for this game and token.
  EXPECT_EQ(manager.check_if_continuable_upload_exists(token, game), UploaderResult::OK);
  EXPECT_EQ(manager.continue_upload_data()->build_id, record->build_id);

  // Differs from the accepted token in its text alone, the second argument being equal, so the
  // expired result comes from the service not knowing the token.
  const common::ZEPRAUserAccessToken other("not-the-token", 4102444800.0);
  EXPECT_EQ(manager.get_product_meta(game, other, "en", "US"),
            UploaderResult::GET_PRODUCT_META_TOKEN_EXPIRED);
  // Puts default settings in place, so that a later test in the same process does not inherit the
  // transport settings of this one.
  common::set_http_transport_settings({});
}

}  // namespace
}  // namespace zepra::uploader
