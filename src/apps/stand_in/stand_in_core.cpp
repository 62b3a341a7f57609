// Stand-in for the upload engine ZEPRAUploaderCLICore. It reads the engine's
// command line (the options the bootstrap command passes on), uploads nothing,
// and ends with the exit code it is told to use. Environment variables:
//
//   ZEPRA_STAND_IN_CORE_EXIT       exit code (default 0)
//   ZEPRA_STAND_IN_CORE_RECORD     file that receives the arguments as one JSON line
//   ZEPRA_STAND_IN_CORE_INTERRUPT  "1": behave as if Ctrl+C was pressed in the
//                                  console while it runs (the interrupt reaches
//                                  its parent and itself)
#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <map>
#include <string>

#include "apps/stand_in/stand_in_record.hpp"

using namespace zepra::stand_in;

int main(int argc, char** argv) {
  record_arguments("ZEPRA_STAND_IN_CORE_RECORD", argc, argv);
  // The options with a value; the flags -hp and -hl have none.
  const std::map<std::string, bool> options = {
      {"-e", true},  {"-g", true},  {"-s", true},  {"-d", true},   {"-id", true},
      {"-pw", true}, {"-rc", true}, {"-ac", true}, {"-hp", false}, {"-hl", false}};
  std::string game;
  for (int i = 1; i < argc; ++i) {
    const auto it = options.find(argv[i]);
    if (it == options.end()) {
      std::fprintf(stderr, "ZEPRAUploaderCLICore (stand-in): unknown option %s\n", argv[i]);
      return 2;
    }
    if (it->second && ++i >= argc) {
      std::fprintf(stderr, "ZEPRAUploaderCLICore (stand-in): %s needs a value\n",
                   it->first.c_str());
      return 2;
    }
    if (it->first == "-g") game = argv[i];
  }
#if !defined(_WIN32)
  if (env("ZEPRA_STAND_IN_CORE_INTERRUPT") == "1") {
    ::kill(::getppid(), SIGINT);
    ::raise(SIGINT);
  }
#endif
  const int code = std::stoi(env("ZEPRA_STAND_IN_CORE_EXIT").value_or("0"));
  std::printf("ZEPRAUploaderCLICore (stand-in): game %s, nothing uploaded, exit code %d\n",
              game.c_str(), code);
  return code;
}
