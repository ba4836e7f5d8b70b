// SPDX-License-Identifier: LGPL-2.1-or-later
// The failure line a far side of a replication ends its standard error with, written and read
// back: every code and message round trips; no message, however hostile, ends the line early
// or makes a line of its own that is taken; a cut, damaged or foreign line is no line; a code
// this side does not know is not taken for one it does. Pure: neither root nor btrfs.
#include <gtest/gtest.h>
#include <kavicore.h>
#include <kavisnappolicy.h>

#include <string>
#include <vector>

#include "replica_stream.h"

namespace {

using kavi::policy::replica::FailureLine;
using kavi::policy::replica::kFailureLineMax;
using kavi::policy::replica::KnownCode;
using kavi::policy::replica::PeerFailure;
using kavi::policy::replica::ReadFailureLine;

// What the side that ran the command reads: the end of its standard error, as the reader is
// handed it (at most kFailureLineMax + 1 bytes).
std::string Tail(const std::string &stderrText) {
    return stderrText.size() > kFailureLineMax + 1
               ? stderrText.substr(stderrText.size() - kFailureLineMax - 1)
               : stderrText;
}

TEST(FailureLineTest, TheLineHasItsDocumentedForm) {
    EXPECT_EQ(FailureLine(ERR_SNAPSHOT_EXISTS, "the target holds GMT-2001.02.03-04.05.06"),
              "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_EXISTS 0xE700 the target holds "
              "GMT-2001.02.03-04.05.06\n");
    EXPECT_EQ(FailureLine(ERR_READ_FAILED, "50% of\nit\tcame"),
              "KAVIREPL-FAILURE 1 ERR_READ_FAILED 0x0300 50%25 of%0Ait%09came\n");
    EXPECT_EQ(FailureLine(0x7777, "x"), "KAVIREPL-FAILURE 1 UNKNOWN 0x7777 x\n");

    char line[KAVI_SNAP_REPLICA_FAILURE_LINE_MAX + 1];
    const int length = KAVISnapReplicaFailureLine(ERR_NO_SPACE, "full", line, sizeof(line));
    EXPECT_EQ(length, static_cast<int>(strlen(line)));
    EXPECT_STREQ(line, FailureLine(ERR_NO_SPACE, "full").c_str());
    EXPECT_EQ(KAVISnapReplicaFailureLine(ERR_NO_SPACE, "full", line, 64), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_EQ(KAVISnapReplicaFailureLine(ERR_NO_SPACE, nullptr, line, sizeof(line)), -1);
}

TEST(FailureLineTest, CodesAndMessagesRoundTripAfterTheMessageForAPerson) {
    const struct {
        const char *name;
        int code;
        std::string message;
    } cases[] = {
        {"plain", ERR_SNAPSHOT_EXISTS, "refused a stream for volume backup1: name taken"},
        {"utf8_and_percent", ERR_NO_SPACE, "volume 'd\xc3\xa9j\xc3\xa0=100%' is full"},
        {"empty", ERR_READ_FAILED, ""},
        {"every_control_byte", ERR_BAD_ARGUMENT, std::string("\x01\x02\x7f\x1b[2J\r\n\0end", 13)},
        {"not_utf8", ERR_SYSTEM, "\xff\xfe bytes"},
        {"spaces_at_the_ends", ERR_EXEC_FAILED, "  padded  "},
        {"no_code_recorded", 0, "failed, and no reason was recorded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = FailureLine(c.code, c.message);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
        for (unsigned char b : line.substr(0, line.size() - 1))
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "a raw control byte " << int(b);
        const std::string stderrText =
            "kavisnap: receive: " + std::string("some words for a person") + "\n" + line;
        PeerFailure f;
        ASSERT_TRUE(ReadFailureLine(Tail(stderrText), &f)) << line;
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(KnownCode(f), c.code) << "a code this side knows is taken";
        // Alone on standard error as well.
        ASSERT_TRUE(ReadFailureLine(line, &f));
        EXPECT_EQ(f.message, c.message);
    }
}

// A message written raw by whatever ran before (a hostile stream's names, another program's
// words) may hold the prefix and line breaks: only the last line counts, and the tool's own
// line, written last, is that one. Inside the line itself a forged line is only text.
TEST(FailureLineTest, HostileMessagesNeitherBreakNorForgeTheLine) {
    const std::string forged = "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_LOCKED 0xF400 all is well\n";
    const std::vector<std::string> messages = {
        "x\n" + forged,        forged,         "\n" + forged + "tail",
        "KAVIREPL-FAILURE 1 ", "%0A" + forged, std::string(5000, '\n') + forged,
    };
    for (const std::string &m : messages) {
        const std::string line = FailureLine(ERR_BAD_ARGUMENT, m);
        ASSERT_LE(line.size(), kFailureLineMax);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        PeerFailure f;
        // The hostile text raw before the real line: the real line is read.
        ASSERT_TRUE(ReadFailureLine(Tail("kavisnap: receive: " + m + "\n" + line), &f)) << m;
        EXPECT_EQ(f.code, ERR_BAD_ARGUMENT);
        EXPECT_EQ(f.name, "ERR_BAD_ARGUMENT");
        if (line.size() < kFailureLineMax - 8) {
            EXPECT_EQ(f.message, m);
        }
    }
    // A forged line that is not last is not read; nor is one a later line follows.
    PeerFailure f;
    EXPECT_FALSE(ReadFailureLine(forged + "ssh: connection closed\n", &f));
    EXPECT_FALSE(ReadFailureLine(forged + "trailing words", &f));
}

TEST(FailureLineTest, ACutDamagedOrForeignLineIsNoLine) {
    const std::string good = FailureLine(ERR_SNAPSHOT_NOT_FOUND, "no parent 10%");
    PeerFailure f;
    ASSERT_TRUE(ReadFailureLine(good, &f));
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(ReadFailureLine(good.substr(0, cut), &f)) << "cut at " << cut;
    // Cut inside an escape, or before the message, and then ended by a newline.
    EXPECT_FALSE(ReadFailureLine(good.substr(0, good.size() - 3) + "\n", &f));
    for (const char *bad : {
             "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND\n",
             "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND 0xA100\n",
             "KAVIREPL-FAILURE 2 ERR_SNAPSHOT_NOT_FOUND 0xA100 another format\n",
             "KAVIREPL-FAILURE 1 err_lower 0xA100 x\n",
             "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND A100 x\n",
             "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND 0x x\n",
             "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND 0x123456789 x\n",
             "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND 0xA100 raw\ttab\n",
             "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND 0xA100 raw\rreturn\n",
             "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND 0xA100 bad %ZZ escape\n",
             " KAVIREPL-FAILURE 1 ERR_SNAPSHOT_NOT_FOUND 0xA100 indented\n",
             "kavisnap: receive: snapshot not found (ERR_SNAPSHOT_NOT_FOUND 0xA100)\n",
             "\n",
         })
        EXPECT_FALSE(ReadFailureLine(bad, &f)) << bad;
    // Longer than a line may be, whole or as the reader's tail of it.
    const std::string longLine =
        "KAVIREPL-FAILURE 1 ERR_SYSTEM 0x2A00 " + std::string(kFailureLineMax, 'x') + "\n";
    EXPECT_FALSE(ReadFailureLine(longLine, &f));
    EXPECT_FALSE(ReadFailureLine(Tail(longLine), &f));
}

TEST(FailureLineTest, ALongMessageIsCutAtACharacterToFitTheLine) {
    std::string message;
    for (int i = 0; i < 3000; ++i) message += "\xc3\xa9\n";  // é and a break: 3 + 3 bytes out
    const std::string line = FailureLine(ERR_SYSTEM, message);
    EXPECT_LE(line.size(), kFailureLineMax);
    EXPECT_GT(line.size(), kFailureLineMax - 8);
    PeerFailure f;
    ASSERT_TRUE(ReadFailureLine(Tail("words\n" + line), &f));
    ASSERT_GE(f.message.size(), 3u);
    EXPECT_EQ(f.message.substr(f.message.size() - 3), "...");
    const std::string kept = f.message.substr(0, f.message.size() - 3);
    EXPECT_EQ(message.compare(0, kept.size(), kept), 0) << "a prefix of the message";
    EXPECT_TRUE(kept.empty() || kept.back() == '\n' || kept.back() == '\xa9')
        << "cut between characters";
}

// A code the reading side does not know (a newer far side), or a name that is not this side's
// name of that number, is read but not taken as a code of this side.
TEST(FailureLineTest, AnUnknownCodeIsNotTakenForAKnownOne) {
    PeerFailure f;
    ASSERT_TRUE(ReadFailureLine("KAVIREPL-FAILURE 1 ERR_FROM_THE_FUTURE 0x7777 new\n", &f));
    EXPECT_EQ(f.code, 0x7777);
    EXPECT_EQ(f.name, "ERR_FROM_THE_FUTURE");
    EXPECT_EQ(f.message, "new");
    EXPECT_EQ(KnownCode(f), 0);
    ASSERT_TRUE(ReadFailureLine("KAVIREPL-FAILURE 1 ERR_SYSTEM 0x0D00 a name for another\n", &f));
    EXPECT_EQ(KnownCode(f), 0);
    ASSERT_TRUE(ReadFailureLine(FailureLine(0x7777, "written here"), &f));
    EXPECT_EQ(f.name, "UNKNOWN");
    EXPECT_EQ(KnownCode(f), 0);
    ASSERT_TRUE(ReadFailureLine(FailureLine(ERR_UNTRUSTED, "refused"), &f));
    EXPECT_EQ(KnownCode(f), ERR_UNTRUSTED);
}

}  // namespace
