// SPDX-License-Identifier: LGPL-2.1-or-later
// The one reader of the btrfs send stream that the stream check, the privilege filter and the
// diff drive: the same commands whatever the pieces it is fed, payloads passed over when the
// handler says so, nothing after the end command, the kernel's command checksum, and the
// attributes of version 1 and 2. Pure: neither root nor btrfs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btrfs_stream.h"
#include "send_stream.h"

namespace {

namespace ss = kavi::policy::send_stream;
namespace tb = kavitest::btrfs;
using tb::Le;
using tb::Tlv;

// One command as the tests' encoder writes it, checksum included.
std::string Command(uint16_t cmd, const std::string &payload) {
    return tb::EncodeCommand(tb::Command(cmd, {}, payload));
}

std::string Stream(uint32_t version, const std::vector<std::string> &commands) {
    std::string s = tb::EncodeStream({}, version);
    for (const std::string &c : commands) s += c;
    return s;
}

// Records what the reader hands out; passes over the payloads of WRITE when asked.
class Recorder : public ss::StreamHandler {
  public:
    explicit Recorder(bool skipWrites) : skipWrites_(skipWrites) {}
    bool OnVersion(uint32_t version, std::string *why) override {
        seen.push_back("version " + std::to_string(version));
        if (version > 2) *why = "version refused";
        return version <= 2;
    }
    bool OnHead(const uint8_t *head, bool *whole, std::string *) override {
        *whole = !(skipWrites_ && ss::Get16(head + 4) == ss::kCmdWrite);
        if (!*whole) seen.push_back("passed " + std::to_string(ss::Get32(head)));
        return true;
    }
    bool OnCommand(const uint8_t *cmd, size_t size, std::string *) override {
        seen.push_back("command " + std::to_string(ss::Get16(cmd + 4)) + " " +
                       std::string(reinterpret_cast<const char *>(cmd) + ss::kCmdHeader,
                                   size - ss::kCmdHeader));
        return true;
    }
    std::vector<std::string> seen;

  private:
    bool skipWrites_;
};

std::vector<std::string> Read(const std::string &bytes, size_t piece, bool skipWrites, bool *ok,
                              std::string *why) {
    Recorder r(skipWrites);
    ss::StreamReader reader(&r);
    *ok = true;
    for (size_t at = 0; at < bytes.size() && *ok; at += piece)
        *ok = reader.Feed(bytes.data() + at, std::min(piece, bytes.size() - at), why);
    if (*ok && !reader.Ended()) r.seen.push_back("unended");
    return r.seen;
}

TEST(SendStreamTest, PiecesOfEverySizeGiveTheSameCommands) {
    const std::string write = Tlv(ss::kAttrPath, "f") + Tlv(ss::kAttrData, std::string(300, 'd'));
    const std::string bytes =
        Stream(1, {Command(ss::kCmdSubvol, Tlv(ss::kAttrPath, "s")), Command(ss::kCmdWrite, write),
                   Command(ss::kCmdChmod, ""), Command(ss::kCmdEnd, "")});
    for (bool skip : {false, true}) {
        bool ok = false;
        std::string why;
        const std::vector<std::string> whole = Read(bytes, bytes.size(), skip, &ok, &why);
        ASSERT_TRUE(ok) << why;
        ASSERT_EQ(whole.size(), 5u);
        EXPECT_EQ(whole[2],
                  skip ? "passed " + std::to_string(write.size()) : "command 15 " + write);
        for (size_t piece = 1; piece < 40; ++piece) {
            EXPECT_EQ(Read(bytes, piece, skip, &ok, &why), whole) << piece;
            EXPECT_TRUE(ok) << piece << ": " << why;
        }
    }
}

TEST(SendStreamTest, RefusesAnotherFormatAndAnythingAfterTheEnd) {
    bool ok = true;
    std::string why;
    Read("btrfs-strean" + std::string(5, '\0'), 17, false, &ok, &why);
    EXPECT_FALSE(ok);
    EXPECT_EQ(why, "not a btrfs send stream");
    Read(Stream(3, {}), 3, false, &ok, &why);
    EXPECT_FALSE(ok);
    EXPECT_EQ(why, "version refused");
    for (bool skip : {false, true})
        for (const std::string &after : {std::string("x"), Command(ss::kCmdChmod, "")}) {
            const std::string bytes = Stream(1, {Command(ss::kCmdEnd, ""), after});
            for (size_t piece : {size_t(1), size_t(7), bytes.size()}) {
                Read(bytes, piece, skip, &ok, &why);
                EXPECT_FALSE(ok);
                EXPECT_EQ(why, "data after the end command");
            }
        }
    // A cut stream is not ended.
    bool cutOk = false;
    const std::string bytes = Stream(1, {Command(ss::kCmdChmod, "abc"), Command(ss::kCmdEnd, "")});
    EXPECT_EQ(Read(bytes.substr(0, bytes.size() - 3), 5, false, &cutOk, &why).back(), "unended");
}

TEST(SendStreamTest, ChecksumsAndAttributes) {
    EXPECT_EQ(ss::Crc32c(0, "123456789", 9), 0xE3069283u);
    const std::string text(1000, 'q');
    EXPECT_EQ(ss::Crc32c(0, text.data(), text.size()), tb::Crc32c(text));
    // The kernel's form over the command with its CRC field zeroed: what SealCommand writes.
    std::string c = Command(ss::kCmdMkfile, Tlv(ss::kAttrPath, "a"));
    const auto *b = reinterpret_cast<const uint8_t *>(c.data());
    EXPECT_EQ(ss::CommandCrc(b, c.size()), ss::Get32(b + 6));
    c[ss::kCmdHeader] ^= 1;
    EXPECT_NE(ss::CommandCrc(b, c.size()), ss::Get32(b + 6));

    const std::string v1 = Tlv(ss::kAttrPath, "p") + Tlv(ss::kAttrData, "xyz");
    std::vector<ss::CommandAttr> attrs;
    ASSERT_TRUE(ss::DecodeAttrs(reinterpret_cast<const uint8_t *>(v1.data()), v1.size(), &attrs));
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(ss::FindAttr(attrs, ss::kAttrData)->len, 3u);
    EXPECT_EQ(ss::RepeatedAttr(attrs), 0);
    // From version 2 on DATA runs to the end of its command, without a length.
    const std::string v2 = Tlv(ss::kAttrPath, "p") + Le(ss::kAttrData, 2) + std::string(70000, 'z');
    attrs.clear();
    ASSERT_TRUE(
        ss::DecodeAttrs(reinterpret_cast<const uint8_t *>(v2.data()), v2.size(), &attrs, 2));
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[1].len, 70000u);
    attrs.clear();
    EXPECT_FALSE(
        ss::DecodeAttrs(reinterpret_cast<const uint8_t *>(v2.data()), v2.size(), &attrs, 1));
    const std::string twice =
        Tlv(ss::kAttrPath, "a") + Tlv(ss::kAttrMode, "") + Tlv(ss::kAttrPath, "b");
    attrs.clear();
    ASSERT_TRUE(
        ss::DecodeAttrs(reinterpret_cast<const uint8_t *>(twice.data()), twice.size(), &attrs));
    EXPECT_EQ(ss::RepeatedAttr(attrs), ss::kAttrPath);
}

}  // namespace
