// SPDX-License-Identifier: LGPL-2.1-or-later
// The text search under every section lookup gives the first occurrence, exactly as a plain
// search does: on section files of similar names, at every place around its blocks of
// sixteen, and on random texts of few letters where near misses abound.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text_search.h"

namespace {

// Where FindText finds the needle, as an offset (npos when not found).
size_t Found(std::string_view hay, std::string_view needle) {
    const char *hit = kavi::core::FindText(hay.data(), hay.size(), needle.data(), needle.size());
    return hit == nullptr ? std::string_view::npos : static_cast<size_t>(hit - hay.data());
}

std::string Name(int minute, int second) {
    char name[64];
    snprintf(name, sizeof(name), "GMT+08-2026.01.01-%02d.%02d.%02d", minute / 60, minute % 60,
             second);
    return name;
}

TEST(TextSearchUnitTest, FindsTheHeadOfEverySectionAmongSimilarNames) {
    std::string file;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        names.push_back(Name(i, i % 3 == 0 ? 0 : i % 60));
        file += "[" + names.back() + "]\nbackup-service=1\ndesc=\n";
    }
    for (const std::string &name : names) {
        const std::string needle = "\n[" + name + "]";
        EXPECT_EQ(Found(file, needle), file.find(needle)) << name;
    }
    for (const char *absent : {"\n[GMT+08-2026.01.01-05.01.00]", "\n[GMT+08-2026.01.01-00.00.0",
                               "ice=2", "\n[GMT+08-2026.01.01-04.59.59]x"}) {
        EXPECT_EQ(Found(file, absent), std::string_view::npos) << absent;
    }
}

TEST(TextSearchUnitTest, FindsAtEveryPlaceAroundItsBlocks) {
    const std::string needle = "ab]";
    for (size_t size = 0; size < 70; ++size) {
        for (size_t at = 0; at + needle.size() <= size; ++at) {
            std::string hay(size, 'b');
            hay.replace(at, needle.size(), needle);
            EXPECT_EQ(Found(hay, needle), at) << "size " << size << " at " << at;
        }
        EXPECT_EQ(Found(std::string(size, ']'), needle), std::string_view::npos) << size;
    }
    EXPECT_EQ(Found("", ""), 0u);
    EXPECT_EQ(Found("abc", ""), 0u);
    EXPECT_EQ(Found("ab", "abc"), std::string_view::npos);
    EXPECT_EQ(Found("x]y", "]"), 1u);
}

TEST(TextSearchUnitTest, AgreesWithAPlainSearchOnRandomTexts) {
    std::mt19937 random(20261226);
    for (int round = 0; round < 3000; ++round) {
        const int letters = 2 + round % 3;
        auto text = [&](size_t size) {
            std::string s(size, 'a');
            for (char &c : s) c = static_cast<char>('a' + random() % letters);
            return s;
        };
        const std::string hay = text(random() % 200);
        const std::string needle = text(1 + random() % 12);
        EXPECT_EQ(Found(hay, needle), hay.find(needle)) << hay << " / " << needle;
    }
}

}  // namespace
