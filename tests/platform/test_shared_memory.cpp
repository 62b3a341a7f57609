/*
 * Checks how region names become POSIX names, and that two regions opened under one name in this
 * process show the same bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/shared_memory.hpp"

namespace zepra::platform {
namespace {

TEST(SharedMemoryName, MapsEveryNameToADistinctPosixName) {
  // The percent sign is escaped too; otherwise "a/b" and "a%2Fb" would both become "/a%2Fb".
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"ZEPRAUploader", "/ZEPRAUploader"},
      {"Local\\Zepra", "/Local\\Zepra"},
      {"a/b", "/a%2Fb"},
      {"a%2Fb", "/a%252Fb"},
      {std::string("a\0b", 3), "/a%00b"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(posix_shared_memory_name(c.name), c.expected);
  }
}

TEST(SharedMemoryRegion, OpenersShareTheCreatorsBytes) {
  const std::string name =
      "ZEPRATestRegion-" + std::to_string(reinterpret_cast<std::uintptr_t>(&name));
  auto first = SharedMemoryRegion::open_or_create(name, 100);
  EXPECT_TRUE(first.created());
  EXPECT_EQ(first.size(), 100u);
  EXPECT_EQ(first.data()[0], std::byte{0});
  first.data()[99] = std::byte{42};

  auto second = SharedMemoryRegion::open_or_create(name, 10);
  EXPECT_FALSE(second.created());
  // The opener asked for 10 bytes but gets the creator's size, which may be rounded up to whole
  // pages. It must hold, as index 99 is read next.
  ASSERT_GE(second.size(), 100u);
  EXPECT_EQ(second.data()[99], std::byte{42});

  SharedMemoryRegion moved = std::move(first);
  EXPECT_EQ(moved.data()[99], std::byte{42});
}

}  // namespace
}  // namespace zepra::platform
