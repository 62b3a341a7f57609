// The S3 gateway that the tests of one ctest run share, as a CTest fixture:
//
//   zepra_test_storage_gateway start FOLDER   (FIXTURES_SETUP)
//   zepra_test_storage_gateway stop FOLDER    (FIXTURES_CLEANUP)
//
// `start` makes the tests' certificates and a one-node Ceph cluster with its
// gateway in FOLDER and leaves it running, with FOLDER/gateway.json describing
// it; should ctest end without the cleanup (killed), a watcher stops the
// cluster when ctest ends. `stop` stops exactly what `start` started.
#include <cstdio>
#include <exception>
#include <string>

#include <unistd.h>

#include "support/object_storage.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "start" && std::string(argv[1]) != "stop")) {
    std::fprintf(stderr, "usage: %s start|stop FOLDER\n", argv[0]);
    return 2;
  }
  try {
    if (std::string(argv[1]) == "start") {
      zepra::test::ObjectStorageGatewayOptions options;
      options.stop_with_pid = static_cast<int>(::getppid());
      const auto info = zepra::test::start_object_storage_gateway(argv[2], options);
      std::printf("storage gateway: %s\n", info.string().c_str());
    } else {
      zepra::test::stop_object_storage_gateway(argv[2]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
