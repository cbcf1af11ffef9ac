// The Windows engine's texts, checked from the system the tests run on: the source is plain data.
#include <gtest/gtest.h>

#include "platform/platform.hpp"

using kelvo::platform::texts;

TEST(WindowsTexts, SystemNameIsTheOneReleaseArchivesUse) { EXPECT_EQ(texts().system_name, "Windows"); }

TEST(WindowsTexts, KokoroStartFailureAsksForARestartOfWindows) {
    EXPECT_EQ(texts().kokoro_could_not_start, "Kokoro could not start. Restart Windows and try setup again.");
}

TEST(WindowsPaths, TakeTheExtendedLengthForm) { EXPECT_TRUE(kelvo::platform::extended_length_paths()); }
