/*
 * Checks Ed25519 verification at two levels: verify_ed25519_signature on plain strings, then
 * verify_updater_image on an opened executable and its signature file. The first test runs a table
 * of good and bad inputs; the second follows one executable as its file is changed, to show that
 * the held image is what gets verified.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::updater {
namespace {

TEST(UpdaterSignatureTest, AcceptsOnlyTheRightSignatureUnderTheRightKey) {
  const test::Ed25519TestKey key;
  const test::Ed25519TestKey other_key;
  const std::string message = "updater bytes \x00\x01\xff";
  const std::string good = key.sign(message);
  std::string flipped = good;
  // Flips one bit and keeps the length, so this case fails on the signature's content and not on
  // its size.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);

  struct Case {
    const char* name;
    std::string signature;
    std::string public_key;
    std::string message;
    bool valid;
  };
  // An Ed25519 signature has 64 bytes, so 63 and 65 test both sides of the length check. A raw key
  // has 32 bytes, while AAAA decodes to 3. Unusable keys must raise the same SignatureError as a
  // mismatch, not an error of their own.
  const Case cases[] = {
      {"pem key", good, key.public_pem(), message, true},
      {"base64 raw key with blanks", good, "  " + key.public_base64() + "\n", message, true},
      {"changed message", good, key.public_pem(), message + "x", false},
      {"flipped signature bit", flipped, key.public_pem(), message, false},
      {"other key", good, other_key.public_pem(), message, false},
      {"empty signature", "", key.public_pem(), message, false},
      {"short signature", good.substr(0, 63), key.public_pem(), message, false},
      {"long signature", good + "x", key.public_pem(), message, false},
      {"garbage key", good, "not a key", message, false},
      {"short raw key", good, "AAAA", message, false},
      {"broken pem", good, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", message,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.valid) {
      EXPECT_NO_THROW(verify_ed25519_signature(c.message, c.signature, c.public_key));
    } else {
      EXPECT_THROW(verify_ed25519_signature(c.message, c.signature, c.public_key), SignatureError);
    }
  }
}

TEST(UpdaterSignatureTest, ChecksTheHeldImageAgainstItsSignatureFile) {
  const test::Ed25519TestKey key;
  test::TempDir dir;
  const auto exe = dir.write("ZEPRAUpdater.exe", "program bytes");
  const auto sig = dir / std::string(UPDATER_SIGNATURE_FILE_NAME);

  {
    // The enclosing block releases this image before the file is rewritten below, which Windows
    // would refuse while it is held.
    const auto image = platform::ExecutableImage::open(exe);
    EXPECT_THROW(verify_updater_image(image, sig, key.public_pem()), common::FileNotFoundError);

    dir.write("ZEPRAUpdater.exe.sig", key.sign("program bytes"));
#if defined(_WIN32)
    // Windows refuses to write the file while it is held.
    EXPECT_FALSE(std::ofstream(exe, std::ios::binary | std::ios::app).is_open());
#else
    // What counts is the held copy, not what the file turns into afterwards.
    dir.write("ZEPRAUpdater.exe", "swapped bytes");
#endif
    EXPECT_NO_THROW(verify_updater_image(image, sig, key.public_pem()));
  }
  // The signature file still belongs to the old bytes, so an image opened from now on must fail.
  dir.write("ZEPRAUpdater.exe", "swapped bytes");

  const auto swapped = platform::ExecutableImage::open(exe);
  // Caught by hand rather than with EXPECT_THROW, because the wording of the error is checked too.
  try {
    verify_updater_image(swapped, sig, key.public_pem());
    ADD_FAILURE() << "a swapped executable passed";
  } catch (const SignatureError& error) {
    EXPECT_EQ(common::describe_error(error),
              "SignatureError: ZEPRAUpdater.exe: signature does not match");
  }
}

}  // namespace
}  // namespace zepra::uploader::updater
