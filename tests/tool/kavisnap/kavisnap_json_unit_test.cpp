// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's JSON writer, compiled in from its source: which bytes start a valid UTF-8
// sequence, the one escaping rule (valid text as it is, each other byte as \udcXX), the exact
// layout of documents, codes as name and number, RFC 3339 times. No root, no sandbox.
#include <gtest/gtest.h>
#include <kavicore.h>

#include <string>

#include "kavisnap_json.h"

namespace {

using kavi::tool::json;
using kavi::tool::JsonDump;

TEST(JsonWriter, Utf8SequencesAreValidOrNone) {
    const struct {
        std::string bytes;
        size_t length;  // of the sequence at byte 0; 0 for none
    } rows[] = {
        {"a", 1},
        {"\x7f", 1},
        {"\xc3\xa9", 2},
        {"\xe2\x82\xac", 3},
        {"\xf0\x9f\x98\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
        {"\x80", 0},              // a continuation byte alone
        {"\xc0\x80", 0},          // overlong NUL
        {"\xc1\xbf", 0},          // overlong
        {"\xe0\x80\x80", 0},      // overlong
        {"\xf0\x80\x80\x80", 0},  // overlong
        {"\xed\xa0\x80", 0},      // a surrogate
        {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
        {"\xe2\x82", 0},  // cut short
        {"\xc3", 0},
        {"\xc3\x28", 0},  // a second byte that continues nothing
    };
    for (const auto &r : rows)
        EXPECT_EQ(kavi::tool::Utf8SequenceLength(r.bytes, 0), r.length)
            << ::testing::PrintToString(r.bytes);
}

TEST(JsonWriter, ValidTextPassesEveryOtherByteIsALoneLowSurrogate) {
    const struct {
        std::string in, out;
    } rows[] = {
        {"plain", "\"plain\""},
        {"quote \" backslash \\", "\"quote \\\" backslash \\\\\""},
        {"\n\t\r", "\"\\n\\t\\r\""},
        {std::string("\x01\x1f\x7f\0", 4), "\"\\u0001\\u001f\\u007f\\u0000\""},
        {"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff\xfe", "\"\\udcff\\udcfe\""},
        {"a\xc3(", "\"a\\udcc3(\""},
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
        {"cut \xe2\x82", "\"cut \\udce2\\udc82\""},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(JsonDump(json(r.in), -1), r.out) << ::testing::PrintToString(r.in);
        EXPECT_EQ(JsonDump(json::object({{r.in, 1}}), -1), "{" + r.out + ":1}")
            << "as a key: " << ::testing::PrintToString(r.in);
    }
    // Valid UTF-8 reads back as it was written.
    for (const std::string text : {"a \"b\" \\c\n", "d\xc3\xa9j\xc3\xa0", "\x01\x7f"})
        EXPECT_EQ(json::parse(JsonDump(json(text))).get<std::string>(), text);
}

TEST(JsonWriter, DocumentsAreLaidOutExactly) {
    const json doc = {{"a", json::array({1, "x", nullptr, true})},
                      {"b", json::object()},
                      {"c", json::array()},
                      {"d", {{"e", 1.5}}}};
    EXPECT_EQ(JsonDump(doc, -1), R"({"a":[1,"x",null,true],"b":{},"c":[],"d":{"e":1.5}})");
    EXPECT_EQ(JsonDump(doc),
              "{\n"
              "  \"a\": [\n    1,\n    \"x\",\n    null,\n    true\n  ],\n"
              "  \"b\": {},\n"
              "  \"c\": [],\n"
              "  \"d\": {\n    \"e\": 1.5\n  }\n"
              "}");
    EXPECT_EQ(json::parse(JsonDump(doc)), doc);
}

TEST(JsonWriter, CodesAndTimes) {
    EXPECT_EQ(JsonDump(kavi::tool::JsonCode(ERR_SNAPSHOT_LOCKED), -1),
              R"({"name":"ERR_SNAPSHOT_LOCKED","number":62464})");
    EXPECT_EQ(JsonDump(kavi::tool::JsonCode(0), -1), R"({"name":"OK","number":0})");
    EXPECT_EQ(kavi::tool::JsonCode(0x1234)["name"], "0x1234");
    EXPECT_EQ(kavi::tool::Rfc3339Utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(kavi::tool::Rfc3339Utc(1798174181), "2026-12-25T04:49:41Z");
    EXPECT_EQ(kavi::tool::Rfc3339Utc(253402300799), "9999-12-31T23:59:59Z");
}

}  // namespace
