// Unit tests of the spooler commands' locale: which environment entries
// choose a language, and what takes their place.
#include <gtest/gtest.h>

#include <cstring>

#include "command_locale.h"

namespace {

TEST(CommandLocale, EntriesThatChooseALanguage)
{
    const struct {
        const char *entry;
        bool chooses;
    } cases[] = {
        {"LANG=de_DE.UTF-8", true},     {"LANGUAGE=de:en", true},
        {"LC_ALL=ja_JP.UTF-8", true},   {"LC_MESSAGES=de_DE.UTF-8", true},
        {"LC_TIME=C", true},            {"PATH=/usr/bin:/bin", false},
        {"LANGX=1", false},             {"HOME=/root", false},
        {"XLC_ALL=1", false},           {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chooses_language(c.entry), c.chooses) << c.entry;
}

TEST(CommandLocale, TheEntryPutInTheirPlace)
{
    EXPECT_STREQ(command_locale_entry, "LC_ALL=C.UTF-8");
    EXPECT_TRUE(chooses_language(command_locale_entry));
}

}  // namespace
