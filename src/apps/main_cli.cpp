// ZEPRAUploaderCLI: the bootstrap command.
#include "uploader/cli/main_cli.hpp"

#ifdef ZEPRA_PRIVATE_LIBCRYPTO
#include <openssl/crypto.h>
#endif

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
  zepra::uploader::cli::end_process(zepra::uploader::cli::main_cli(argc, argv));
}
