// ZEPRAUploaderCLI: the bootstrap command.
#include "uploader/cli/main_cli.hpp"

int main(int argc, char** argv) {
  zepra::uploader::cli::end_process(zepra::uploader::cli::main_cli(argc, argv));
}
