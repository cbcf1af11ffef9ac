// The Linux engine's texts: none of them sends the user to another system.
#include <gtest/gtest.h>

#include "platform/platform.hpp"

using kelvo::platform::texts;

TEST(LinuxTexts, SystemNameIsTheOneReleaseArchivesUse) { EXPECT_EQ(texts().system_name, "Linux"); }

TEST(LinuxTexts, KokoroStartFailureAsksForARestartOfTheComputer) {
    EXPECT_EQ(texts().kokoro_could_not_start, "Kokoro could not start. Restart your computer and try setup again.");
}

TEST(LinuxPaths, TakeNoExtendedLengthForm) { EXPECT_FALSE(kelvo::platform::extended_length_paths()); }
