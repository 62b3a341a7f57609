#pragma once

#include <gtest/gtest.h>

// Skips the rest of a test on Windows with `reason`, which says what the test
// needs that a Windows program under Wine does not have. Elsewhere it does
// nothing.
#if defined(_WIN32)
#define ZEPRA_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define ZEPRA_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif
