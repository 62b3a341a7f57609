// ZEPRAUploaderCLI: the bootstrap command.
#include "uploader/cli/main_cli.hpp"

#include "common/core/constants.hpp"
#include "common/util/utf8_path.hpp"

#ifdef ZEPRA_PRIVATE_LIBCRYPTO
#include <openssl/crypto.h>
#endif

namespace {

// Where the updater's download and unpack steps come from: the download module
// beside the command where the build makes one (src/apps/CMakeLists.txt),
// else the steps linked in.
zepra::uploader::cli::UpdaterFetch updater_fetch() {
#if defined(ZEPRA_UPDATER_FETCH_MODULE_NAME)
  return zepra::uploader::cli::module_updater_fetch(
      zepra::common::SCRIPT_DIRECTORY() /
      zepra::common::path_from_utf8(ZEPRA_UPDATER_FETCH_MODULE_NAME));
#else
  return zepra::uploader::cli::linked_updater_fetch();
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ZEPRA_PRIVATE_LIBCRYPTO
  // This copy of libcrypto only checks Ed25519 signatures: the configuration
  // file (providers, TLS policy) is for the download module's own copy, and
  // the legacy cipher and digest tables and the error texts are never used
  // (an error is reported by its code).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                      nullptr);
#endif
  zepra::uploader::cli::end_process(zepra::uploader::cli::main_cli(argc, argv, updater_fetch()));
}
