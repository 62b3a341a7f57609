// ZEPRAUploaderCLICore: the upload engine.
#include "uploader/cli/upload_engine.hpp"

int main(int argc, char** argv) { return zepra::uploader::cli::main_cli_core(argc, argv); }
