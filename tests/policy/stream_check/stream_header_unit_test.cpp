// SPDX-License-Identifier: LGPL-2.1-or-later
// The replication stream's header and frames, compiled in from the policy layer's source:
// forged headers (each with a valid checksum unless the case is the checksum) read from a
// pipe are taken or refused with the code and reason a receive reports, and frames and the
// end marker as a sender writes them and as a damaged or cut stream brings them. The
// checksums here are the tests' own CRC-32C (btrfs_stream.h), not the production one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kavicore.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "btrfs_stream.h"
#include "replica_stream.h"

namespace {

using kavi::policy::replica::Header;
using kavitest::btrfs::Crc32c;
using kavitest::btrfs::Le;

// The lines stand in the order in which EncodeHeader writes them, because the first test compares
// its output with these bytes one for one. The text ends in a newline, so a case can append a
// further line to it, and it holds both a value with a space and an empty value.
const std::string kGood =
    "snapshot=GMT-2026.12.26-04.00.00\n"
    "uuid=11111111-2222-3333-4444-555555555555\n"
    "source-volume=volume1\n"
    "source-host=nas1\n"
    "attr.desc=before upgrade\n"
    "attr.empty=\n";

// "KAVIREPL" | u32 version | u32 text length | text | u32 CRC-32C of all before it.
std::string HeaderBytes(const std::string &text, uint32_t version = 1) {
    // The fixed part is 8 + 4 + 4 = 16 bytes. The checksum covers it as well as the text, so a
    // header forged with version 2 still has a matching checksum and is refused for its version
    // alone.
    std::string out = "KAVIREPL" + Le(version, 4) + Le(text.size(), 4) + text;
    return out + Le(Crc32c(out), 4);
}

// The bytes through a pipe the writer closes: what ReadHeader returns, and why.
int Read(const std::string &bytes, Header *h, std::string *why, int idleSeconds = 0,
         bool close = true) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Nobody reads yet, so all the bytes must fit into the pipe's buffer or this write would block
    // for good. The inputs here are a few hundred bytes at most.
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the writing end lets the reader meet the end of the stream once the bytes are used
    // up. With close false the pipe stays open and a short header leaves the reader waiting. The
    // parameter hides the function of the same name, hence the :: here.
    if (close) ::close(fds[1]);
    const int rc = kavi::policy::replica::ReadHeader(fds[0], h, why, idleSeconds);
    ::close(fds[0]);
    // The writing end is closed only after ReadHeader has returned, so a read that ended early did
    // so by the idle limit and not by an end of file.
    if (!close) ::close(fds[1]);
    return rc;
}

TEST(StreamHeader, AGoodHeaderIsReadWhole) {
    for (const bool incremental : {false, true}) {
        std::string text = kGood;
        if (incremental)  // in the sender's order: after the uuid
            text.insert(text.find("source-volume="),
                        "parent-uuid=66666666-7777-8888-9999-aaaaaaaaaaaa\n");
        Header h;
        std::string why;
        ASSERT_EQ(Read(HeaderBytes(text), &h, &why), 0) << why;
        EXPECT_EQ(h.snapshot, "GMT-2026.12.26-04.00.00");
        EXPECT_EQ(h.uuid, "11111111-2222-3333-4444-555555555555");
        EXPECT_EQ(h.parentUuid, incremental ? "66666666-7777-8888-9999-aaaaaaaaaaaa" : "");
        EXPECT_EQ(h.sourceVolume, "volume1");
        EXPECT_EQ(h.sourceHost, "nas1");
        using Attrs = std::vector<std::pair<std::string, std::string>>;
        // The "attr." prefix is gone from the keys, the order is that of the text, and an
        // attribute with an empty value is kept rather than dropped.
        EXPECT_EQ(h.attrs, (Attrs{{"desc", "before upgrade"}, {"empty", ""}}));
        // What the sender writes is what this test forges.
        EXPECT_EQ(kavi::policy::replica::EncodeHeader(h), HeaderBytes(text));
    }
}

TEST(StreamHeader, AForgedHeaderIsRefusedWithItsReason) {
    // Swaps the first occurrence of a piece of the good text and computes the checksum afterwards,
    // so the reader gets as far as judging the field. The piece must occur in kGood, since replace
    // throws when find comes back with npos.
    auto with = [](const std::string &from, const std::string &to) {
        std::string text = kGood;
        text.replace(text.find(from), from.size(), to);
        return HeaderBytes(text);
    };
    std::string badCrc = HeaderBytes(kGood);
    // One flipped bit in the last byte, which belongs to the stored checksum; the text itself
    // stays good.
    badCrc.back() ^= 1;
    // Only the 16 fixed bytes, with no text behind them. The length must be refused before any
    // text is read, or the reason would be "stream ended early" instead of "header too long".
    std::string tooLong = "KAVIREPL" + Le(1, 4) + Le(kavi::policy::replica::kHeaderTextMax + 1, 4);
    // The first row changes the magic but keeps the old checksum, so its reason also shows that
    // the format is judged before the checksum. The cut at 40 bytes leaves the 16 fixed bytes and
    // 24 bytes of text; the bare magic is 8 of the 16.
    const struct {
        const char *name;
        std::string bytes;
        int code;
        const char *why;
    } rows[] = {
        {"another format", "KAVIREPX" + HeaderBytes(kGood).substr(8), ERR_BAD_ARGUMENT,
         "not a replication stream"},
        {"another version", HeaderBytes(kGood, 2), ERR_BAD_ARGUMENT,
         "stream format version 2 not supported"},
        {"too long", tooLong, ERR_BAD_ARGUMENT, "header too long"},
        {"checksum", badCrc, ERR_BAD_ARGUMENT, "header checksum mismatch"},
        {"cut in the text", HeaderBytes(kGood).substr(0, 40), ERR_READ_FAILED,
         "stream ended early"},
        {"cut in the fixed part", "KAVIREPL", ERR_READ_FAILED, "stream ended early"},
        {"no final newline", HeaderBytes(kGood + "attr.x=y"), ERR_BAD_ARGUMENT,
         "without final newline"},
        {"a line without =", HeaderBytes(kGood + "junk\n"), ERR_BAD_ARGUMENT, "without '='"},
        {"an unknown field", HeaderBytes(kGood + "owner=root\n"), ERR_BAD_ARGUMENT,
         "unknown header field 'owner'"},
        {"a carriage return in a value", with("before upgrade", "before\rupgrade"),
         ERR_BAD_ARGUMENT, "a section cannot hold"},
        {"an attribute key a section cannot hold", with("attr.desc", "attr.#desc"),
         ERR_BAD_ARGUMENT, "attribute key"},
        {"an empty attribute key", with("attr.desc", "attr."), ERR_BAD_ARGUMENT, "attribute key"},
        {"a snapshot name that climbs", with("GMT-2026.12.26-04.00.00", "../../etc/cron.d"),
         ERR_BAD_ARGUMENT, "not a snapshot name"},
        {"no snapshot", with("snapshot=GMT-2026.12.26-04.00.00\n", ""), ERR_BAD_ARGUMENT,
         "not a snapshot name"},
        {"a uuid that is none", with("11111111-2222", "1111111x-2222"), ERR_BAD_ARGUMENT,
         "no valid uuid"},
        {"a bad parent uuid", HeaderBytes(kGood + "parent-uuid=666\n"), ERR_BAD_ARGUMENT,
         "bad parent uuid"},
        {"a source volume with a slash", with("volume1", "a/b"), ERR_BAD_ARGUMENT,
         "bad source volume"},
        {"a malformed escape in the source volume", with("volume1", "a%G1"), ERR_BAD_ARGUMENT,
         "bad source volume"},
        {"a source host that is an ssh option", with("nas1", "-oProxyCommand"), ERR_BAD_ARGUMENT,
         "bad source host"},
    };
    for (const auto &r : rows) {
        Header h;
        std::string why;
        EXPECT_EQ(Read(r.bytes, &h, &why), r.code) << r.name << ": " << why;
        EXPECT_NE(why.find(r.why), std::string::npos) << r.name << ": " << why;
    }
}

TEST(StreamHeader, ASenderThatStallsMeetsTheIdleLimit) {
    Header h;
    std::string why;
    // The 20 bytes are the fixed part and 4 bytes of a longer text, and the pipe stays open for
    // the 1 second allowed. The code is the same as for a cut stream, so only the reason tells the
    // two apart.
    EXPECT_EQ(Read(HeaderBytes(kGood).substr(0, 20), &h, &why, 1, false), ERR_READ_FAILED);
    EXPECT_NE(why.find("idle limit"), std::string::npos) << why;
}

TEST(StreamHeader, WhatNoSectionCouldHoldIsNeverEncoded) {
    // Apart from its attributes this header is complete and valid, so an empty result below can
    // only come from the one thing each copy changes.
    Header h;
    h.snapshot = "GMT-2026.12.26-04.00.00";
    h.uuid = "11111111-2222-3333-4444-555555555555";
    h.sourceVolume = "volume1";
    h.sourceHost = "nas1";
    // Each pair would make the text read differently from what was meant: a newline in a value
    // starts another line, and the key "k=v" with value "x" gives "attr.k=v=x", which reads just
    // as well as key "k" with value "v=x".
    for (const auto &[k, v] : std::vector<std::pair<std::string, std::string>>{
             {"desc", "two\nlines"}, {"k=v", "x"}, {"[k", "x"}, {"", "x"}, {"k", "cr\r"}}) {
        Header bad = h;
        bad.attrs = {{k, v}};
        EXPECT_EQ(kavi::policy::replica::EncodeHeader(bad), "") << k << "=" << v;
    }
    Header badName = h;
    badName.snapshot = "nightly";
    EXPECT_EQ(kavi::policy::replica::EncodeHeader(badName), "");
}

// Frames as a sender writes them: read back with their total; damage refused.
TEST(StreamFrames, FramesAndTheEndAsWrittenAndAsDamaged) {
    // Length, checksum of the data alone, then the data: "abc" becomes 4 + 4 + 3 = 11 bytes.
    auto frame = [](const std::string &data) {
        return Le(data.size(), 4) + Le(Crc32c(data), 4) + data;
    };
    // Eight zero bytes stand where a frame has its length and checksum, then come the total and a
    // checksum over the total's 8 bytes: 20 bytes in all.
    auto end = [](uint64_t total) {
        const std::string t = Le(total, 8);
        return Le(0, 8) + t + Le(Crc32c(t), 4);
    };
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_TRUE(kavi::policy::replica::WriteFrame(fds[1], "abc", 3));
    ASSERT_TRUE(kavi::policy::replica::WriteFrame(fds[1], "defgh", 5));
    // The total counts data only, 3 + 5 = 8, without the frames' own fields.
    ASSERT_TRUE(kavi::policy::replica::WriteEnd(fds[1], 8));
    close(fds[1]);
    std::string written(64, '\0');
    // The frames and the end marker are 11 + 13 + 20 = 44 bytes and all lie in the pipe already,
    // so one read of up to 64 bytes fetches them together.
    written.resize(static_cast<size_t>(read(fds[0], written.data(), written.size())));
    close(fds[0]);
    EXPECT_EQ(written, frame("abc") + frame("defgh") + end(8));

    std::string badData = frame("abc");
    badData.back() ^= 1;
    std::string badEnd = end(3);
    badEnd.back() ^= 1;
    // A call gives 1 for a frame, 0 for the end marker and an error code for a refusal. The marker
    // with a checksum field is only 8 bytes long, so it must be refused before its total is read.
    // The frame cut at 10 bytes has its 8 bytes of fields and 2 of its 6 bytes of data.
    const struct {
        const char *name;
        std::string bytes;
        std::vector<int> results;  // per ReadFrame call
        const char *why;           // of the last
    } rows[] = {
        {"whole", frame("abc") + end(3), {1, 0}, ""},
        {"a damaged frame", badData, {ERR_BAD_ARGUMENT}, "frame checksum mismatch"},
        {"a damaged end marker",
         frame("abc") + badEnd,
         {1, ERR_BAD_ARGUMENT},
         "damaged end marker"},
        {"an end marker with a checksum field",
         Le(0, 4) + Le(1, 4),
         {ERR_BAD_ARGUMENT},
         "damaged end marker"},
        {"a total that is not what came",
         frame("abc") + end(4),
         {1, ERR_BAD_ARGUMENT},
         "stream length mismatch"},
        {"a frame too long",
         Le(kavi::policy::replica::kFrameMax + 1, 4) + Le(0, 4),
         {ERR_BAD_ARGUMENT},
         "frame too long"},
        {"cut in a frame", frame("abcdef").substr(0, 10), {ERR_READ_FAILED}, "stream ended early"},
        {"cut before the end", frame("abc"), {1, ERR_READ_FAILED}, "stream ended early"},
    };
    // ReadFrame is not told how large the buffer is, so it has to hold the longest frame allowed.
    std::vector<char> buf(kavi::policy::replica::kFrameMax);
    for (const auto &r : rows) {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(write(fds[1], r.bytes.data(), r.bytes.size()),
                  static_cast<ssize_t>(r.bytes.size()));
        close(fds[1]);
        // The same total goes into each call for one stream, so that the end marker can be held
        // against the data that came before it. It must start at zero for every row.
        uint64_t total = 0;
        std::string why;
        for (size_t i = 0; i < r.results.size(); ++i) {
            size_t n = 0;
            EXPECT_EQ(kavi::policy::replica::ReadFrame(fds[0], buf.data(), &n, &total, &why),
                      r.results[i])
                << r.name << " call " << i << ": " << why;
        }
        // Looked at after the last call only. The empty reason of the good row is found in any
        // string, so that row is decided by its results.
        EXPECT_NE(why.find(r.why), std::string::npos) << r.name << ": " << why;
        close(fds[0]);
    }
}

}  // namespace
