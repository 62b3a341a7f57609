// SharedMemoryRegion between processes, on every system: the platform tests'
// child program opens the region by name, reports what it found and stores a byte.
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/shared_memory.hpp"
#include "support/platform_child.hpp"

namespace zepra::platform {
namespace {

struct ChildView {
  bool created = false;
  std::size_t size = 0;
  int byte = -1;
};

ChildView child_opens(const std::string& name, std::size_t size, std::size_t offset, int store) {
  const ProcessResult result =
      run_process({test::path_utf8(test::platform_test_child()), "shared-memory", name,
                   std::to_string(size), std::to_string(offset), std::to_string(store)},
                  {.capture_output = true});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  ChildView view;
  std::istringstream(result.standard_output) >> view.created >> view.size >> view.byte;
  return view;
}

std::string unique_name(const char* stem) {
  return std::string(stem) + "-" + std::to_string(std::random_device{}());
}

TEST(SharedMemoryChildTest, TwoProcessesShareTheBytesWhileOneHoldsTheRegion) {
  const std::string name = unique_name("ZEPRATestShared 공유");
  {
    SharedMemoryRegion region = SharedMemoryRegion::open_or_create(name, 4096);
    ASSERT_TRUE(region.created());
    region.data()[100] = std::byte{42};

    const ChildView child = child_opens(name, 16, 100, 7);
    EXPECT_FALSE(child.created);
    EXPECT_GE(child.size, 4096u) << "an opener sees the creator's size, not its own";
    EXPECT_EQ(child.byte, 42);
    EXPECT_EQ(region.data()[100], std::byte{7}) << "the child's store reaches this process";
  }
  // The last holder is gone: the next opener creates a new, zeroed region.
  const ChildView after = child_opens(name, 64, 10, 1);
  EXPECT_TRUE(after.created);
  EXPECT_EQ(after.byte, 0);
  // And the child's own region died with it.
  SharedMemoryRegion again = SharedMemoryRegion::open_or_create(name, 64);
  EXPECT_TRUE(again.created());
  EXPECT_EQ(again.data()[10], std::byte{0});
}

}  // namespace
}  // namespace zepra::platform
