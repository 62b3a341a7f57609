#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "common/util/utf8_path.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterSignatureTest, AcceptsOnlyTheRightSignatureUnderTheRightKey) {
  const test::Ed25519TestKey key;
  const test::Ed25519TestKey other_key;
  const std::string message = "updater bytes \x00\x01\xff";
  const std::string good = key.sign(message);
  std::string flipped = good;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);

  struct Case {
    const char* name;
    std::string signature;
    std::string public_key;
    std::string message;
    bool valid;
  };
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

// A program's signature covers its statement: its file name and the SHA-256
// of its bytes, hashed once while the image takes them in. What the image
// holds (and would run) is what was checked, whatever the file turns into.
TEST(UpdaterSignatureTest, OpensOnlyAProgramThatItsSignedStatementCovers) {
  // The statement is the contract with the signing side (the package build,
  // the platform's signing): exactly these bytes.
  std::string digest;
  for (int i = 0; i < 32; ++i) digest.push_back(static_cast<char>(i));
  EXPECT_EQ(signed_file_statement("ZEPRAUpdater.exe", digest),
            "ZEPRA signed file 1\nname: ZEPRAUpdater.exe\nsha256: "
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");

  const test::Ed25519TestKey key;
  const test::Ed25519TestKey other_key;
  test::TempDir dir;
  // More than one piece of the copy, and not a whole number of them.
  std::string bytes(3 * (std::size_t{1} << 20) + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 7);
  const std::string name = "ZEPRAUploaderCLICore.exe";
  const auto sig = dir / (name + ".sig");
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // absent: no signature file
    std::string error;                     // empty: opens
  };
  const std::string mismatch = "SignatureError: " + name + ": signature does not match";
  const Case cases[] = {
      {"its signed statement", key.sign_file(name, bytes), ""},
      {"the statement of another program", key.sign_file("ZEPRAUpdater.exe", bytes), mismatch},
      {"the whole file signed, as before", key.sign(bytes), mismatch},
      {"other bytes", key.sign_file(name, bytes + "x"), mismatch},
      {"another key", other_key.sign_file(name, bytes), mismatch},
      {"malformed", "short",
       "SignatureError: " + name + ": malformed signature: expected 64 bytes, got 5"},
      {"missing", std::nullopt, "FileNotFoundError: signature not found: " + common::path_to_utf8(sig)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exe = dir.write(name, bytes);
    fs::remove(sig);
    if (c.signature) dir.write(name + ".sig", *c.signature);
    try {
      const auto image = open_verified_image(exe, sig, key.public_pem());
      EXPECT_EQ(c.error, "") << "opened";
#if defined(_WIN32)
      // Windows refuses to write the file while it is held.
      EXPECT_FALSE(std::ofstream(exe, std::ios::binary | std::ios::app).is_open());
#else
      dir.write(name, "swapped bytes");
#endif
      EXPECT_EQ(image.read_all(), bytes);
    } catch (const std::exception& error) {
      EXPECT_EQ(common::describe_error(error), c.error);
    }
  }
  EXPECT_THROW(open_verified_image(dir / "missing.exe", sig, key.public_pem()), std::system_error);
}

}  // namespace
}  // namespace zepra::uploader::updater
