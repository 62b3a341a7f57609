/*
 * Checks that a named shared memory region holds one JSON value seen by each of its holders, and
 * that the name starts empty again once the last holder is gone. The first tests use several
 * holders in one process, the later ones a second process. That process is this same program
 * started again with an environment variable set: a static initialiser sees the variable, plays
 * the other holder and exits before any test runs.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/util/error.hpp"
#include "common/util/shared_memory_manager.hpp"
#include "support/self_process.hpp"

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

namespace zepra::common {
namespace {

std::string unique_name() {
  // Region names are visible beyond this process, so the process id keeps parallel runs apart
  // where it is available, and the counter separates the tests of one run.
  static std::atomic<int> counter{0};
#if defined(_WIN32)
  const long pid = 0;
#else
  const long pid = static_cast<long>(::getpid());
#endif
  return "ZEPRATestMarker-" + std::to_string(pid) + "-" + std::to_string(counter++);
}

TEST(SharedMemoryManager, FirstHolderCreatesAnEmptyRegionAndOthersShareIt) {
  const std::string name = unique_name();
  SharedMemoryManager first(name);
  EXPECT_TRUE(first.is_creator());
  // At least the default size, not exactly that: the region may turn out larger than requested.
  EXPECT_GE(first.size(), SharedMemoryManager::DEFAULT_SIZE);
  EXPECT_EQ(first.read(), std::nullopt);

  SharedMemoryManager second(name);
  EXPECT_FALSE(second.is_creator());
  first.write("ZEPRAUploader");
  EXPECT_EQ(second.read(), Json("ZEPRAUploader"));
  // An empty text is a value too, not an empty region.
  second.write("");
  EXPECT_EQ(first.read(), Json(""));
  second.write(Json{{"pid", 12}, {"names", {"a", "b"}}});
  EXPECT_EQ(first.read(), (Json{{"pid", 12}, {"names", {"a", "b"}}}));
}

TEST(SharedMemoryManager, ValueOfExactlySizeMinusEightFitsOneMoreDoesNot) {
  SharedMemoryManager marker(unique_name(), 64);
  ASSERT_EQ(marker.size(), 64u);
  // A text of n characters serializes to n + 2 bytes (its quotes).
  const std::string fits(64 - 8 - 2, 'x');
  // 64 bytes less 8 for the stored length leave 56 for the value: 54 letters and two quotes.
  EXPECT_EQ(SharedMemoryManager::serialize(fits).size(), 56u);
  marker.write(fits);
  EXPECT_EQ(marker.read(), Json(fits));
  try {
    // One more letter makes 57 bytes. The size must be checked before anything is copied, since
    // the old value has to be intact afterwards.
    marker.write(fits + "y");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Data size exceeds the size of the shared memory.");
  }
  EXPECT_EQ(marker.read(), Json(fits));  // unchanged
  // A lone 0xff byte is not valid UTF-8, so the text has no JSON form to store.
  EXPECT_THROW(marker.write(std::string("\xff")), ValueError);
  // Seven bytes cannot even hold the 8-byte length.
  EXPECT_THROW(SharedMemoryManager(unique_name(), 7), ValueError);
}

TEST(SharedMemoryManager, BytesThatDoNotDeserializeAreAnError) {
  const std::string name = unique_name();
  SharedMemoryManager marker(name, 64);
  // A second mapping of the same region, used to plant bytes that write() would never produce.
  auto raw = platform::SharedMemoryRegion::open_or_create(name, 64);
  // Length 1000 exceeds the 56 bytes available, and length 5 cuts the text before its closing
  // quote. In the last row 16 covers the 15 bytes of the quoted text and one NUL, which counts as
  // data and makes the value invalid.
  const struct {
    const char* name;
    std::uint64_t length;
    std::string body;
  } cases[] = {
      {"length past the end", 1000, "\"ZEPRAUploader\""},
      {"not JSON", 3, "abc"},
      {"cut value", 5, "\"ZEPRA"},
      {"NUL after the value", 16, std::string("\"ZEPRAUploader\"\0", 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(raw.data() + 8, c.body.data(), c.body.size());
    // Writes the length with its highest byte first: for 1000, which is 0x3e8, byte 7 gets 0xe8
    // and byte 6 gets 0x03.
    for (int i = 0; i < 8; ++i)
      raw.data()[7 - i] = static_cast<std::byte>((c.length >> (8 * i)) & 0xff);
    EXPECT_THROW(marker.read(), ValueError);
  }
}

TEST(SharedMemoryManager, AfterTheLastHolderGoesANewHolderStartsEmpty) {
  const std::string name = unique_name();
  {
    SharedMemoryManager first(name);
    SharedMemoryManager second(name);
    first.write("ZEPRAUploader");
    // The creator going first leaves the region to the other holder.
    first.release();
    EXPECT_EQ(second.read(), Json("ZEPRAUploader"));
    // Joins after the creator has gone, and must find the existing region with its value instead
    // of starting a new one.
    SharedMemoryManager third(name);
    EXPECT_FALSE(third.is_creator());
    EXPECT_EQ(third.read(), Json("ZEPRAUploader"));
    // A released manager has no region left to read, and reading it is an error, not an empty
    // result.
    EXPECT_THROW(first.read(), RuntimeError);
  }
  SharedMemoryManager fresh(name);
  EXPECT_TRUE(fresh.is_creator());
  EXPECT_EQ(fresh.read(), std::nullopt);
}

#if !defined(_WIN32)
constexpr const char* CHILD_VARIABLE = "ZEPRA_TEST_SHARED_MEMORY_CHILD";

// The other process of the tests below: this test program started again with
// "<mode>:<name>" in the variable. "hold" writes "ZEPRAUploader", says so on
// standard output and waits until standard input ends; "read" prints what it
// reads ("-" for absent).
[[maybe_unused]] const bool child_started = [] {
  // In an ordinary run the variable is not set, so this returns at once and the tests go ahead.
  const char* spec = std::getenv(CHILD_VARIABLE);
  if (!spec) return false;
  const std::string text(spec);
  // Splits at the first colon; the names made by unique_name() contain none.
  const std::string mode = text.substr(0, text.find(':'));
  const std::string name = text.substr(text.find(':') + 1);
  SharedMemoryManager marker(name);
  std::string out;
  if (mode == "hold") {
    marker.write("ZEPRAUploader");
    out = "ready";
  } else {
    const auto value = marker.read();
    out = value ? value->get<std::string>() : "-";
  }
  (void)!::write(1, out.data(), out.size());
  ::close(1);
  char byte;
  // The parent decides how long the region is held: the read returns 0 once the parent closes its
  // end of the pipe, or the process is killed while waiting.
  if (mode == "hold") {
    while (::read(0, &byte, 1) > 0) {
    }
  }
  // _exit runs no destructors, so the region has to be released by hand before it.
  marker.release();
  ::_exit(0);
}();

TEST(SharedMemoryManager, TwoProcessesSeeTheSameValue) {
  const std::string name = unique_name();
  SharedMemoryManager marker(name);
  marker.write("ZEPRAUploader");
  test::SelfChild reader = test::start_self(CHILD_VARIABLE, "read:" + name);
  ::close(reader.to_child);
  EXPECT_EQ(test::read_to_end(reader.from_child), "ZEPRAUploader");
  EXPECT_EQ(test::wait_for_exit(reader.pid), 0);
  // The other process going does not take the value away.
  EXPECT_EQ(marker.read(), Json("ZEPRAUploader"));
}

TEST(SharedMemoryManager, HolderKilledWithSigkillLeavesNoMarker) {
  const std::string name = unique_name();
  test::SelfChild holder = test::start_self(CHILD_VARIABLE, "hold:" + name);
  char ready[5];
  // Blocks until the child reports, which it does only after writing its value; looking earlier
  // could find no region and make this process the creator. The five bytes are "ready" without a
  // NUL.
  ASSERT_EQ(::read(holder.from_child, ready, sizeof ready), 5);
  {
    // The block ends this holder before the kill. If it lived on, the region would still have a
    // holder and the check for a new creator would fail.
    SharedMemoryManager seen(name);
    EXPECT_FALSE(seen.is_creator());
    EXPECT_EQ(seen.read(), Json("ZEPRAUploader"));
  }
  ::kill(holder.pid, SIGKILL);
  // The helper reports death by a signal as 128 plus its number, so 137 for SIGKILL.
  EXPECT_EQ(test::wait_for_exit(holder.pid), 128 + SIGKILL);
  ::close(holder.to_child);
  ::close(holder.from_child);

  // The killed process had no chance to call release(), yet the name must behave as if its last
  // holder had left properly.
  SharedMemoryManager next(name);
  EXPECT_TRUE(next.is_creator());
  EXPECT_EQ(next.read(), std::nullopt);
}
#endif

}  // namespace
}  // namespace zepra::common
