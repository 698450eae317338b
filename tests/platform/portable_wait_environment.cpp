// Checks that the binary it is linked into really waits on the portable
// path (its own copy of platform/wait_word.cpp, built with
// KT_PLATFORM_PORTABLE_WAIT, takes the place of the library's).
#include <gtest/gtest.h>

#include "platform/wait_word.h"

namespace {

TEST(WaitPath, IsThePortableOne) { EXPECT_FALSE(kt::platform::native_wait_in_use()); }

}  // namespace
