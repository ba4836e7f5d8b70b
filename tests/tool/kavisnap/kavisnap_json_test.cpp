// SPDX-License-Identifier: LGPL-2.1-or-later
// Every --json command of kavisnap with hostile bytes in the data it prints (bytes that are
// not UTF-8, quotes, backslashes, control characters): the document always parses, and the
// bytes come back exactly under the \udcXX rule.
#include <kavitest.h>

#include "tool_run.h"

namespace {

using tooltest::Kavisnap;
using tooltest::PythonJson;

// Each string is stored as an attribute, a description, a holder name and fields of an event line,
// and then a table of commands runs over that data with --json. Every output goes to PythonJson,
// which reports whether the document parsed and whether the bytes were found in it. One snapshot
// serves all rounds, so each round overwrites the attributes and drops its holder at the end.
const std::vector<std::pair<const char *, std::string>> kHostile = {
    {"invalid byte", "\xff"},
    {"invalid pair", "a\xfe\xff z"},
    {"cut sequence", "\xc3\x28"},
    {"surrogate", "\xed\xa0\x80"},
    {"overlong", "\xc0\xaf"},
    {"quotes", "say \"no\" 'twice'"},
    {"backslashes", "C:\\dir\\\\x\\u0041"},
    {"control characters",
     "a\x01\x1b[31mred\x7f\x08"
     "end"},
    {"valid text", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
};

class KavisnapJsonTest : public kavitest::SandboxTest {};

TEST_F(KavisnapJsonTest, EveryJsonCommandParsesAndGivesTheBytesBack) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    tooltest::Run created = Kavisnap({"create", v, "--json"});
    ASSERT_EQ(created.status, 0) << created.err;
    // A name such as GMT-2000.01.01-00.00.00 has 4 + 10 + 1 + 8 = 23 characters. It is cut out of
    // the raw text, so the set-up does not depend on parsing the JSON under test.
    std::string snap = created.out.substr(created.out.find("GMT-"), 23);
    for (const auto &[label, bytes] : kHostile) {
        SCOPED_TRACE(label);
        ASSERT_EQ(Kavisnap({"attr", "set", v, snap, "note", bytes}).status, 0);
        ASSERT_EQ(Kavisnap({"attr", "set", v, snap, "desc", bytes}).status, 0);
        ASSERT_EQ(Kavisnap({"hold", v, snap, bytes}).status, 0);
        // The fields are separated by tabs, and none of the strings holds a tab or a newline that
        // would break the line up. The events row asks for one event and runs before the
        // deletions, so it reads this line.
        kavitest::WriteFile("/var/log/kavievent.log", "2026-12-22T17:29:41Z\t1\t0x13C80001\t" +
                                                          bytes + "\t" + v + "\t" + bytes + "\n");
        struct Row {
            std::vector<std::string> args;
            bool echoes;  // the document holds the hostile bytes as a string
            int status;
        } rows[] = {
            {{"list", v}, true, 0},
            {{"latest", v}, false, 0},
            {{"attr", "get", v, snap, "note"}, true, 0},
            {{"attr", "list", v, snap}, true, 0},
            {{"holds", v, snap}, true, 0},
            {{"events", "-n", "1"}, true, 0},
            {{"delete", v, snap}, true, 1},               // refused: the hostile holder is named
            {{"delete", v, snap, "--dry-run"}, true, 1},  // would be refused: the holder named
            {{"attr", "set", v, snap, "note", bytes}, true, 0},
            {{"hold", v, snap, bytes}, true, 0},
            {{"release", v, snap, bytes}, true, 0},
            {{"limit"}, false, 0},
            {{"check", v}, false, 0},
            {{"check", v, "--repair", "--dry-run"}, false, 0},
            {{"list", bytes}, false, 1},                  // error document
            {{"attr", "get", v, snap, bytes}, false, 1},  // error document
            {{"create", v, "--set", "subvol_id=" + bytes}, false, 1},
        };
        for (Row &row : rows) {
            row.args.push_back("--json");
            tooltest::Run r = Kavisnap(row.args);
            const std::string where = row.args[0] + " " + (row.args.size() > 2 ? row.args[1] : "");
            EXPECT_EQ(r.status, row.status) << where << "\n" << r.out << r.err;
            // The comparison is exact both ways: a row not marked as echoing must answer "parsed",
            // so it also fails if the bytes turn up as a string there.
            EXPECT_EQ(PythonJson(r.out, bytes), row.echoes ? "found" : "parsed") << where << "\n"
                                                                                 << r.out;
            if (row.status != 0) {
                EXPECT_NE(r.out.find("\"error\""), std::string::npos) << r.out;
            }
        }
        // The hold and the release among the rows cancel out, so the hold taken before the table
        // is still in place. Dropping it here means the next round's deletions are refused because
        // of that round's holder alone.
        ASSERT_EQ(Kavisnap({"drop", v, snap, bytes}).status, 0);
    }
}

}  // namespace
