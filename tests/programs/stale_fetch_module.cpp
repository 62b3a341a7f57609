// A download module from another release: its table names an interface
// version that no command of this build speaks, so the command must refuse it
// before calling anything in it.
#include <cstdint>

#include "uploader/cli/updater_fetch_interface.h"

namespace {

struct OldTable {
  std::uint32_t interface_version;
  std::uint32_t table_size;
};

const OldTable TABLE = {ZEPRA_UPDATER_FETCH_INTERFACE_VERSION + 1, sizeof(OldTable)};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* zepra_updater_fetch_interface() {
  return &TABLE;
}
