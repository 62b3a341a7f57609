#pragma once

// The one place that includes <windows.h>, with its macros kept in check.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <windows.h>
// After windows.h, which they need: security descriptors and SIDs.
#include <aclapi.h>
#include <sddl.h>
