// SPDX-License-Identifier: LGPL-2.1-or-later
// The policy layer's one %XX codec (header-only): what it escapes, that every byte string
// comes back whole, and the malformed escapes it refuses. No root, no sandbox.
#include <gtest/gtest.h>

#include <string>

#include "replica_percent_codec.h"

namespace {

using kavi::policy::replica::PercentDecoded;
using kavi::policy::replica::PercentEncoded;

TEST(PercentCodec, ControlBytesDelPercentAndTheReservedAreEscaped) {
    const struct {
        // The fields are std::string, not char pointers, so the row that starts with a NUL byte
        // keeps all four of its bytes.
        std::string in, reserved, out;
    } rows[] = {
        {"volume1", "", "volume1"},
        {"a=b", "=", "a%3Db"},
        {"a=b", "", "a=b"},
        {"100%", "", "100%25"},
        {std::string("\0\x01\x1f\x7f", 4), "", "%00%01%1F%7F"},
        {"line\nbreak\r", "", "line%0Abreak%0D"},
        {"d\xc3\xa9j\xc3\xa0 vu", "", "d\xc3\xa9j\xc3\xa0 vu"},  // bytes above DEL pass
        {"a,b:c", ",:", "a%2Cb%3Ac"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(PercentEncoded(r.in, r.reserved), r.out) << ::testing::PrintToString(r.in);
        std::string back;
        // Decoding takes no reserved set: "a%3Db" gives back "a=b" whichever characters the
        // encoder was told to escape.
        ASSERT_TRUE(PercentDecoded(r.out, &back)) << r.out;
        EXPECT_EQ(back, r.in) << r.out;
    }
}

TEST(PercentCodec, EveryByteComesBackWhole) {
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    // The second set reserves '%' too, which is escaped anyway; a double escape would not decode
    // back to the input.
    for (const char *reserved : {"", "=,:% "}) {
        const std::string text = PercentEncoded(all, reserved);
        // The explicit length 4 matters: without it the leading NUL would end the literal, and a
        // search for no characters always passes.
        EXPECT_EQ(text.find_first_of(std::string("\0\n\r\x7f", 4)), std::string::npos);
        std::string back;
        ASSERT_TRUE(PercentDecoded(text, &back));
        EXPECT_EQ(back, all);
    }
    std::string lower;
    ASSERT_TRUE(PercentDecoded("%3d%3D%e9", &lower));
    EXPECT_EQ(lower, "==\xe9");
}

TEST(PercentCodec, MalformedEscapesAreRefused) {
    // "%%" is no shorthand for a percent sign: in "%%41" the second '%' stands where a hex digit
    // must be.
    for (const char *bad : {"%", "%4", "%G1", "%1G", "a%", "a%%", "%%41", "x%0"}) {
        std::string out = "kept?";
        EXPECT_FALSE(PercentDecoded(bad, &out)) << bad;
    }
}

}  // namespace
