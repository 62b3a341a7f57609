#pragma once

namespace zepra::uploader::cli {

// The whole bootstrap command; returns the process exit code.
int main_cli(int argc, char** argv);

}  // namespace zepra::uploader::cli
