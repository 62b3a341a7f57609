#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/background_process.hpp"

namespace zepra::test {

// The local platform stand-in program (src/apps/stand_in/local_platform.cpp)
// running beside a test or benchmark on a free port, stopped when the object
// goes.
class LocalStandIn {
 public:
  struct Programs {
    std::string program;     // zepra_local_platform
    std::string package;     // the signed updater package it serves
    std::string public_key;  // the PEM key that signed it
  };

  // Starts the stand-in with its files in `dir` and `extra_args` (for example
  // "--storage-credentials", FILE) and waits until it listens; throws
  // std::runtime_error when it does not start.
  LocalStandIn(const Programs& programs, const std::filesystem::path& dir,
               const std::vector<std::string>& extra_args = {});

  int port() const noexcept { return port_; }
  // "https://127.0.0.1:<port>".
  std::string origin() const;

  // Makes the stand-in every origin of every environment in the process's
  // deployment settings, trusting the authority it wrote.
  void use_as_deployment() const;

 private:
  std::filesystem::path dir_;
  std::optional<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace zepra::test
