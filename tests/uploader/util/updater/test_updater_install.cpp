/*
 * Installs updater packages over an existing folder, using zips built on the spot and signed with
 * freshly made Ed25519 keys. The single test runs two installs in order on one temporary install
 * folder: a properly signed package that must replace the updater folder, then one signed under
 * another key that must be refused. The second half depends on the first, because the bytes it
 * expects to survive are the ones the first install put there.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "uploader/util/updater/updater_install.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterInstallTest, ReplacesThePresentFolderAndTakesNothingElseFromThePackage) {
  test::TempDir root;
  const test::Ed25519TestKey key;
  root.write("install/ZEPRAUploaderCLI", "the command");
  root.write("install/ZEPRAUpdater/ZEPRAUpdater.exe", "old");
  // Not in the package, so its absence afterwards shows that the folder is replaced as a whole
  // rather than merged file by file.
  root.write("install/ZEPRAUpdater/old-only.txt", "old");
  const std::string updater = "new updater bytes";
  test::ZipBuilder()
      .file("ZEPRAUpdater/ZEPRAUpdater.exe", updater, 0755)
      .file("ZEPRAUpdater/ZEPRAUpdater.exe.sig", key.sign_file("ZEPRAUpdater.exe", updater))
      .file("ZEPRAUploaderCLI", "replaced command")
      .write(root / "package.zip");

  const auto report =
      install_updater_package(root / "package.zip", root / "install", "ZEPRAUpdater",
                              "ZEPRAUpdater.exe", key.public_base64());
  // The command lies outside ZEPRAUpdater/ in the zip, so it is reported as ignored and the
  // installed copy keeps its text.
  EXPECT_EQ(report.ignored, std::vector<std::string>{"ZEPRAUploaderCLI"});
  EXPECT_EQ(test::read_file(root / "install/ZEPRAUploaderCLI"), "the command");
  EXPECT_EQ(test::read_file(root / "install/ZEPRAUpdater/ZEPRAUpdater.exe"), updater);
  EXPECT_FALSE(fs::exists(root / "install/ZEPRAUpdater/old-only.txt"));
  EXPECT_FALSE(fs::exists(root / "install" / UPDATER_STAGING_DIRECTORY_NAME));
  EXPECT_FALSE(fs::exists(root / "install" / UPDATER_REPLACED_DIRECTORY_NAME));

  // Signed under another key: refused, and the installed folder stays.
  const test::Ed25519TestKey other;
  test::ZipBuilder()
      .file("ZEPRAUpdater/ZEPRAUpdater.exe", "evil", 0755)
      .file("ZEPRAUpdater/ZEPRAUpdater.exe.sig", other.sign_file("ZEPRAUpdater.exe", "evil"))
      .write(root / "other.zip");
  EXPECT_THROW(install_updater_package(root / "other.zip", root / "install", "ZEPRAUpdater",
                                       "ZEPRAUpdater.exe", key.public_base64()),
               SignatureError);
  EXPECT_EQ(test::read_file(root / "install/ZEPRAUpdater/ZEPRAUpdater.exe"), updater);
  EXPECT_FALSE(fs::exists(root / "install" / UPDATER_STAGING_DIRECTORY_NAME));
}

}  // namespace
}  // namespace zepra::uploader::updater
