/*
 * Checks the guard that ties a function to named platforms: it passes arguments and result through
 * when the current platform is listed or the list is empty, and otherwise throws an OSError
 * without calling the function.
 */
#include <gtest/gtest.h>

#include "common/util/error.hpp"
#include "common/util/supported_platform.hpp"
#include "platform/process_info.hpp"

namespace zepra::common {
namespace {

TEST(SupportedPlatformTest, RunsOnlyOnTheNamedPlatforms) {
  const std::string current = platform::os_name();
  struct Case {
    std::vector<std::string> platforms;
    bool runs;
  };
  const Case cases[] = {
      {{}, true},
      {{current}, true},
      {{"Windows", "Darwin", current}, true},
      {{"Plan9", "Haiku"}, false},
      {{"linux"}, false},  // names match exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platforms.empty() ? "(none)" : c.platforms.front());
    // Counts real calls, so a refusal that still ran the function would be noticed.
    int calls = 0;
    auto guarded = supported_platform("upload_build", c.platforms, [&calls](int a, int b) {
      ++calls;
      return a + b;
    });
    if (c.runs) {
      EXPECT_EQ(guarded(2, 3), 5);
      EXPECT_EQ(calls, 1);
      continue;
    }
    try {
      guarded(2, 3);
      ADD_FAILURE() << "ran";
    } catch (const OSError& error) {
      // The only refused case with two names is Plan9 and Haiku, which is why the second name can
      // be written out here.
      EXPECT_EQ(std::string(error.what()), "'upload_build' only supports " + c.platforms.front() +
                                               (c.platforms.size() > 1 ? ", Haiku" : "") +
                                               " but current platform is " + current);
    }
    EXPECT_EQ(calls, 0);
  }
}

TEST(SupportedPlatformTest, MessageJoinsTheNames) {
  try {
    // The current platform is passed in, so the message is the same wherever the test runs.
    check_supported_platform("make_marker", {"Windows", "Darwin"}, "Linux");
    FAIL() << "accepted";
  } catch (const OSError& error) {
    EXPECT_STREQ(error.what(),
                 "'make_marker' only supports Windows, Darwin but current platform is Linux");
  }
  EXPECT_NO_THROW(check_supported_platform("make_marker", {}, "Linux"));
}

}  // namespace
}  // namespace zepra::common
