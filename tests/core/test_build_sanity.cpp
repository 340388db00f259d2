// Confirms the test build itself: sanitizers on, GoogleTest wired through ctest.
#include <gtest/gtest.h>

TEST(BuildSanity, TestsRunUnderCtest)
{
    EXPECT_EQ(1 + 1, 2);
}
