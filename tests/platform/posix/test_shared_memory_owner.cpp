#include <string>
#include <system_error>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/shared_memory.hpp"

namespace zepra::platform {
namespace {

TEST(SharedMemoryOwner, TheNameCarriesTheUserId) {
  EXPECT_EQ(user_shared_memory_name("ZEPRAUploader"),
            "/ZEPRAUploader-" + std::to_string(::geteuid()));
}

// Another user who made this user's region first, to plant a value or to keep
// the program from starting, is refused: nothing of it is read.
TEST(SharedMemoryOwner, ARegionOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an object of another user";
  const std::string name = "ZEPRATestPlanted-" + std::to_string(::getpid());
  const std::string system_name = user_shared_memory_name(name);
  const int fd = ::shm_open(system_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64), 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);
  try {
    SharedMemoryRegion::open_or_create(name, 64);
    ADD_FAILURE() << "the planted region was opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::permission_denied) << error.what();
    EXPECT_NE(std::string(error.what()).find("belongs to another user"), std::string::npos);
  }
  ::shm_unlink(system_name.c_str());
}

}  // namespace
}  // namespace zepra::platform
