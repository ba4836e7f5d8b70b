// SPDX-License-Identifier: LGPL-2.1-or-later
// Received privileges are the receiver's choice: a real `kavisnap send` of a tree with a
// set-uid root file, a set-gid file, a file capability, a character device node (and a hard
// link to it) and a fifo, received by the real tool. By default the received tree has no
// node, no set-id bit and no capability, an incremental based on it keeps them out, and the
// counts are said (JSON, standard error, the system log); --keep-privileges receives them.
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <kavivolumesnapshot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <nlohmann/json.hpp>

#include "replication_support.h"

namespace {

using kavitest::Volume;
using namespace replication_test;

// A command's exit status, standard output and standard error.
struct Ran {
    int status;
    std::string out, err;
};
// The redirection is appended to the end of `command`, so for a pipeline only the last command's
// standard error is captured. With SendReceive that is the receiver's, and a message from the
// sender does not reach `err`.
Ran RunTool(const std::string &command) {
    const std::string errFile = "/tmp/privileges-stderr-" + std::to_string(getpid());
    Ran r{0, "", ""};
    r.status = kavitest::Shell(command + " 2>" + errFile, &r.out);
    r.err = kavitest::ReadFile(errFile);
    unlink(errFile.c_str());
    return r;
}

// A missing attribute and a missing path both give false, so a false result says nothing about
// whether the file exists. The kernel's capability value is at most 24 bytes and fits the buffer.
bool HasCapability(const std::string &path) {
    char buf[64];
    return lgetxattr(path.c_str(), "security.capability", buf, sizeof(buf)) > 0;
}

// Returns the whole st_mode, file type included, without following a symbolic link. If lstat fails
// the test is marked failed but goes on, and the zeroed struct gives mode 0.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Fixture with two volumes: vol() is the source, filled and snapshotted once as Name(1), and
// target_ starts without snapshots. Each test sends that snapshot or one taken after it.
class ReplicationPrivilegesTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before vol() is used.
        if (IsSkipped() || HasFatalFailure()) return;
        if (access("/usr/sbin/setcap", X_OK) != 0) {
            if (kavitest::CiStrict()) GTEST_FAIL() << "needs libcap2-bin (CI=true)";
            GTEST_SKIP() << "needs /usr/sbin/setcap (libcap2-bin)";
        }
        target_ = std::make_unique<Volume>(kavitest::UniqueVolumeName());
        const std::string r = vol().root();
        WriteData(r + "/su", 8192, 1);
        WriteData(r + "/gsh", 4096, 2);
        WriteData(r + "/ping", 4096, 3);
        ASSERT_EQ(chmod((r + "/su").c_str(), S_ISUID | 0755), 0);
        ASSERT_EQ(chmod((r + "/gsh").c_str(), S_ISGID | 0755), 0);
        // Set after the data is written, because Linux drops a file's capability when the file is
        // written to.
        ASSERT_EQ(kavitest::Shell("/usr/sbin/setcap cap_net_raw+ep " + r + "/ping"), 0);
        ASSERT_EQ(mkdir((r + "/dev").c_str(), 0755), 0);
        // Major 1, minor 3 is the null device on Linux, whatever the file name suggests.
        ASSERT_EQ(mknod((r + "/dev/mem").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // A second name for the same inode: the receiver has two paths to leave out but one node
        // to count.
        ASSERT_EQ(link((r + "/dev/mem").c_str(), (r + "/dev/mem2").c_str()), 0);
        ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0644), 0);
        // Taken last, so that the snapshot holds every file made above.
        Take(vol(), Name(1), {});
    }
    void TearDown() override {
        // The target goes first, in the reverse order of SetUp; after a skip the pointer is still
        // null and reset does nothing.
        target_.reset();
        kavitest::SandboxTest::TearDown();
    }
    // Pipes a send straight into a receive. An empty `parent` makes a full stream, otherwise the
    // stream holds the changes since `parent`. The receiver is always run with --json, so `out` is
    // a document to parse.
    Ran SendReceive(const Volume &to, const std::string &snap, const std::string &parent,
                    const std::string &receiveOptions) {
        return RunTool(std::string(KAVISNAP_PATH) + " send " + vol().name() + " " + snap +
                       (parent.empty() ? "" : " --parent " + parent) +
                       " | " KAVISNAP_PATH " receive " + to.name() + " --json " + receiveOptions);
    }
    std::unique_ptr<Volume> target_;
};

TEST_F(ReplicationPrivilegesTest, ByDefaultNoDeviceNodeSetIdBitOrCapabilityArrives) {
    // Emptied so that the log check below can only match a message of this receive.
    kavitest::Log().Clear();
    const Ran r = SendReceive(*target_, Name(1), "", "");
    ASSERT_EQ(r.status, 0) << r.out << r.err << kavitest::Log().Dump();
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(doc["snapshot"], Name(1)) << r.out;
    EXPECT_EQ(doc["privileges"], "left out") << r.out;
    // One node although it has two names, two set-id modes (su and gsh), and one capability
    // (ping).
    EXPECT_EQ(doc["left_out"],
              nlohmann::json({{"device_nodes", 1}, {"set_id_modes", 2}, {"capabilities", 1}}))
        << r.out;
    EXPECT_NE(r.err.find("left out 1 device node, 2 set-uid/set-gid modes, 1 file capability "
                         "(--keep-privileges keeps them)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(kavitest::Log().Contains("snapshot " + Name(1) +
                                         " received without privileges: left out 1 device "
                                         "node(s), 2 set-uid/set-gid mode(s), 1 file "
                                         "capability(ies)"))
        << kavitest::Log().Dump();

    const std::string got = target_->snapPath(Name(1));
    // The full mode is compared: the set-uid bit is gone while the file type and the 0755
    // permissions stay.
    EXPECT_EQ(ModeOf(got + "/su"), S_IFREG | 0755);
    EXPECT_EQ(ModeOf(got + "/gsh"), S_IFREG | 0755);
    EXPECT_FALSE(HasCapability(got + "/ping"));
    EXPECT_EQ(ModeOf(got + "/ping") & 07777, 0644u);
    EXPECT_FALSE(kavitest::Exists(got + "/dev/mem"));
    EXPECT_FALSE(kavitest::Exists(got + "/dev/mem2")) << "a link to a node is a node";
    EXPECT_TRUE(kavitest::IsDir(got + "/dev"));
    // A fifo is not treated as a privilege: it arrives and appears in none of the counts.
    EXPECT_TRUE(S_ISFIFO(ModeOf(got + "/fifo")));
    EXPECT_EQ(kavitest::ReadFile(got + "/su"), kavitest::ReadFile(vol().snapPath(Name(1)) + "/su"));
    // The record kept with the received snapshot lists paths, `d:` for a node and `c:` for a
    // capability. Both names of the node are in it, although the count says 1, and the set-id
    // files are not.
    EXPECT_EQ(Attributes(*target_, Name(1))["received-left-out"], "d:dev/mem,d:dev/mem2,c:ping");

    // The next snapshot touches the node, moves its directory, sets the bit again, gives a
    // second file a capability and takes the first one's away: the incremental stream still
    // arrives, and still without privileges.
    const std::string r0 = vol().root();
    // This changes an inode the target never received, so the receiver has to cope with a command
    // for a path that is absent on its side.
    ASSERT_EQ(chmod((r0 + "/dev/mem").c_str(), 0600), 0);
    ASSERT_EQ(rename((r0 + "/dev").c_str(), (r0 + "/devices").c_str()), 0);
    ASSERT_EQ(chmod((r0 + "/su").c_str(), S_ISUID | 0711), 0);
    WriteData(r0 + "/ping2", 4096, 4);
    ASSERT_EQ(kavitest::Shell("/usr/sbin/setcap cap_net_admin+ep " + r0 + "/ping2"), 0);
    // Likewise the removal of an attribute that the received base does not have.
    ASSERT_EQ(kavitest::Shell("/usr/sbin/setcap -r " + r0 + "/ping"), 0);
    Take(vol(), Name(2), {});
    const Ran inc = SendReceive(*target_, Name(2), Name(1), "");
    ASSERT_EQ(inc.status, 0) << inc.out << inc.err << kavitest::Log().Dump();
    const auto incDoc = nlohmann::json::parse(inc.out, nullptr, false);
    // The counts cover this stream alone: no node is created in it, su gets a set-uid mode once
    // more, and ping2 brings the one capability.
    EXPECT_EQ(incDoc["left_out"],
              nlohmann::json({{"device_nodes", 0}, {"set_id_modes", 1}, {"capabilities", 1}}))
        << inc.out;
    const std::string next = target_->snapPath(Name(2));
    EXPECT_EQ(ModeOf(next + "/su"), S_IFREG | 0711);
    EXPECT_FALSE(HasCapability(next + "/ping2"));
    EXPECT_FALSE(HasCapability(next + "/ping"));
    EXPECT_TRUE(kavitest::IsDir(next + "/devices"));
    EXPECT_FALSE(kavitest::Exists(next + "/devices/mem"));
    EXPECT_FALSE(kavitest::Exists(next + "/devices/mem2"));
    // The record is carried forward from the base, not rebuilt from this stream: the node paths
    // follow the directory's rename though no node was counted, ping is dropped and ping2 added.
    EXPECT_EQ(Attributes(*target_, Name(2))["received-left-out"],
              "d:devices/mem,d:devices/mem2,c:ping2");
}

TEST_F(ReplicationPrivilegesTest, KeepPrivilegesReceivesThemAsSent) {
    const Ran r = SendReceive(*target_, Name(1), "", "--keep-privileges");
    ASSERT_EQ(r.status, 0) << r.out << r.err << kavitest::Log().Dump();
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(doc["privileges"], "kept") << r.out;
    EXPECT_EQ(doc["left_out"],
              nlohmann::json({{"device_nodes", 0}, {"set_id_modes", 0}, {"capabilities", 0}}));
    // With nothing left out, the receiver prints no notice at all.
    EXPECT_EQ(r.err, "");
    const std::string got = target_->snapPath(Name(1));
    EXPECT_EQ(ModeOf(got + "/su"), S_IFREG | S_ISUID | 0755);
    EXPECT_EQ(ModeOf(got + "/gsh"), S_IFREG | S_ISGID | 0755);
    EXPECT_TRUE(HasCapability(got + "/ping"));
    struct stat st {};
    ASSERT_EQ(lstat((got + "/dev/mem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    // With privileges kept, the attribute is absent, not present with an empty value.
    EXPECT_EQ(Attributes(*target_, Name(1)).count("received-left-out"), 0u);

    // replicate passes the choice on to its receiver.
    Volume third(kavitest::UniqueVolumeName());
    KAVISnapReplicaTarget to = LocalTarget(third);
    kavi::core::List sent(KAVCSzListAlloc(2));
    ASSERT_EQ(KAVISnapReplicaReplicateEx(vol().c_name(), &to, KAVI_SNAP_REPLICA_KEEP_PRIVILEGES,
                                         nullptr, nullptr, sent.address()),
              0)
        << KAVISnapPolicyErrText();
    EXPECT_TRUE(HasCapability(third.snapPath(Name(1)) + "/ping"));
    EXPECT_TRUE(S_ISCHR(ModeOf(third.snapPath(Name(1)) + "/dev/mem")));
    // and leaves them out without it.
    Volume fourth(kavitest::UniqueVolumeName());
    EXPECT_EQ(Replicate(vol(), LocalTarget(fourth)), std::vector<std::string>{Name(1)});
    EXPECT_FALSE(HasCapability(fourth.snapPath(Name(1)) + "/ping"));
    EXPECT_FALSE(kavitest::Exists(fourth.snapPath(Name(1)) + "/dev/mem"));
    EXPECT_EQ(ModeOf(fourth.snapPath(Name(1)) + "/su"), S_IFREG | 0755);
}

// Bitwise CRC-32C (reflected polynomial) with an all-ones start and a final inversion, used for
// the replication stream's own framing. The text "123456789" gives 0xE3069283. KernelCrc uses the
// same polynomial without either inversion, so the two are not interchangeable.
uint32_t Crc32c(const std::string &s) {
    uint32_t crc = ~0u;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}
// Lowest byte first, whatever the host's byte order: 0x01020304 becomes the bytes 04 03 02 01.
std::string Le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// The stream in `file` with one more line in its header text (checksum made good).
std::string WithHeaderLine(const std::string &file, const std::string &line) {
    const std::string real = kavitest::ReadFile(file);
    uint32_t len = 0;
    // The header is 8 bytes of magic, a 32-bit 1, the text length at offset 12, the text from
    // offset 16 and a 4-byte checksum. The length is put together from its highest byte down: 05
    // 01 00 00 gives 0x105, or 261.
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(real[12 + i]);
    const std::string text = real.substr(16, len) + line;
    std::string head = "KAVIREPL" + Le32(1) + Le32(static_cast<uint32_t>(text.size())) + text;
    // The checksum covers all that precedes it, magic and length included, so it is computed once
    // the new text is in place.
    head += Le32(Crc32c(head));
    const std::string forged = file + ".forged";
    // Resumes after the old checksum; with an original text of 100 bytes the rest starts at offset
    // 120.
    kavitest::WriteFile(forged, head + real.substr(16 + len + 4), 0600);
    return forged;
}

// The C call counts what it left out, and a sender cannot forge the record that an
// incremental starts from: a header attribute of that name is not recorded.
TEST_F(ReplicationPrivilegesTest, TheCallCountsAndTheRecordIsTheReceiversOwn) {
    const std::string file =
        WithHeaderLine(SendToFile(vol(), Name(1)), "attr.received-left-out=d:su\n");
    kavi::core::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    char name[64] = "";
    // Started at 99 so that the checks below show that the call itself wrote each field.
    KAVISnapReplicaLeftOut left{99, 99, 99};
    ASSERT_EQ(KAVISnapReplicaReceiveEx(target_->c_name(), fd.get(), 0, name, sizeof(name), &left),
              0)
        << KAVISnapPolicyErrText();
    EXPECT_EQ(name, Name(1));
    EXPECT_EQ(left.ullDeviceNodes, 1u);
    EXPECT_EQ(left.ullSetIdModes, 2u);
    EXPECT_EQ(left.ullCapabilities, 1u);
    EXPECT_EQ(Attributes(*target_, Name(1))["received-left-out"], "d:dev/mem,d:dev/mem2,c:ping");
    EXPECT_TRUE(kavitest::Exists(target_->snapPath(Name(1)) + "/su"));
    // Opened anew because the first descriptor's offset has moved with the reading.
    kavi::core::Fd again(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(KAVISnapReplicaReceiveEx(target_->c_name(), again.get(), 0x2, nullptr, 0, nullptr),
              -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
}

// ---- forged streams: commands btrfs send would never write, put in by a hostile sender ----

uint32_t KernelCrc(const std::string &s) {  // CRC-32C as btrfs checks a command: seed 0, no ~
    uint32_t crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc;
}
// Does no bounds check: the caller must make sure that four bytes exist from `at` on.
uint32_t Le32At(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}
// The lowest `bytes` bytes of `v`, lowest first; higher ones are dropped, so Le(0x1234, 2) is 34
// 12. `bytes` must not exceed 8, the width of `v`.
std::string Le(uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

std::string BtrfsCommand(uint16_t type,
                         const std::vector<std::pair<uint16_t, std::string>> &attrs) {
    std::string payload;
    // An attribute is a 2-byte type, a 2-byte length and the value. The list keeps its order and
    // its duplicates, which the cases with a repeated attribute depend on.
    for (const auto &[t, v] : attrs) payload += Le(t, 2) + Le(v.size(), 2) + v;
    // The 10-byte command header holds the payload length, the type and a checksum that counts as
    // zero while it is computed. A chmod of "ping" with an 8-byte mode has a payload of 8 + 12 =
    // 20 bytes, so the command takes 30.
    std::string cmd = Le(payload.size(), 4) + Le(type, 2) + Le(0, 4) + payload;
    return cmd.replace(6, 4, Le(KernelCrc(cmd), 4));
}

// The replication stream in `file` with `extra` btrfs commands put before the end command,
// framed anew (frames, end marker and total with good checksums).
std::string WithCommands(const std::string &file, const std::string &extra) {
    const std::string real = kavitest::ReadFile(file);
    const size_t headerEnd = 16 + Le32At(real, 12) + 4;
    std::string btrfs;
    // Each frame is a length, a checksum and its data, and a zero length marks the end. The data
    // is joined first, as frame borders need not fall between commands.
    for (size_t at = headerEnd; Le32At(real, at) != 0;) {
        btrfs += real.substr(at + 8, Le32At(real, at));
        at += 8 + Le32At(real, at);
    }
    btrfs.insert(btrfs.size() - 10, extra);  // the end command is the last 10 bytes
    std::string out = real.substr(0, headerEnd);
    // Frames of 1 MiB, the last one shorter: 2.5 MiB of commands makes two full frames and one of
    // half a MiB.
    for (size_t at = 0; at < btrfs.size(); at += 1 << 20) {
        const std::string chunk = btrfs.substr(at, 1 << 20);
        out += Le(chunk.size(), 4) + Le(Crc32c(chunk), 4) + chunk;
    }
    const std::string total = Le(btrfs.size(), 8);
    // Eight zero bytes are the end marker, a zero length with a zero checksum. The total after it
    // counts the inserted commands too.
    out += Le(0, 8) + total + Le(Crc32c(total), 4);
    const std::string forged = file + ".forged";
    kavitest::WriteFile(forged, out, 0600);
    return forged;
}

struct ForgedCase {
    // Also becomes the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    // A function, so that the bytes are built when the test runs; a lambda without captures
    // converts to it.
    std::string (*commands)();
    bool received;       // false: refused with nothing left
    const char *reason;  // the refusal's reason
};

class ReplicationForgedPrivilegesTest : public ReplicationPrivilegesTest,
                                        public ::testing::WithParamInterface<ForgedCase> {};

// Command and attribute numbers of the btrfs send stream. They are two separate numberings, which
// is why kMknod and aMode can both be 5.
enum : uint16_t { kMknod = 5, kSetXattr = 13, kChmod = 18 };
enum : uint16_t { aMode = 5, aRdev = 8, aXattrName = 13, aXattrData = 14, aPath = 15 };

TEST_P(ReplicationForgedPrivilegesTest, NoForgedCommandBringsAPrivilege) {
    const ForgedCase &c = GetParam();
    const std::string file = WithCommands(SendToFile(vol(), Name(1)), c.commands());
    kavitest::Log().Clear();
    // Taken before the receive, to show that a refused stream leaves the target as it was.
    const State before = StateOf(*target_);
    kavi::core::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    KAVISnapReplicaLeftOut left{};
    const int rc = KAVISnapReplicaReceiveEx(target_->c_name(), fd.get(), 0, nullptr, 0, &left);
    const std::string got = target_->snapPath(Name(1));
    if (!c.received) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
        EXPECT_NE(std::string(KAVISnapPolicyErrText()).find(c.reason), std::string::npos)
            << KAVISnapPolicyErrText();
        EXPECT_EQ(StateOf(*target_), before);
        return;
    }
    ASSERT_EQ(rc, 0) << KAVISnapPolicyErrText() << kavitest::Log().Dump();
    // ping was sent as 0644, so 0755 shows that the forged chmod was carried out with only its
    // set-uid bit removed, and that the inserted commands were really read.
    EXPECT_EQ(ModeOf(got + "/ping") & 07777, 0755u);
    EXPECT_FALSE(HasCapability(got + "/ping"));
    EXPECT_FALSE(kavitest::Exists(got + "/evil"));
    EXPECT_EQ(left.ullDeviceNodes, 2u);  // dev/mem, and the forged one
    EXPECT_EQ(left.ullSetIdModes, 3u);   // su, gsh, and the forged chmod
}

const ForgedCase kForged[] = {
    {"a_chmod_to_set_uid_and_a_node_of_its_own",
     [] {
         // The forged node is a block device where the fixture's is a character device, so both
         // kinds are covered.
         return BtrfsCommand(kChmod, {{aPath, "ping"}, {aMode, Le(S_ISUID | 0755, 8)}}) +
                BtrfsCommand(kMknod, {{aPath, "evil"},
                                      {aRdev, Le(makedev(8, 0), 8)},
                                      {aMode, Le(S_IFBLK | 0666, 8)}});
     },
     true, ""},
    {"a_capability_behind_a_second_name",
     [] {
         // The harmless name comes first: a check reading one of the two names and a receiver
         // using the other would disagree, so the repetition itself is refused. The value's length
         // is given explicitly because it contains zero bytes.
         return BtrfsCommand(kSetXattr, {{aPath, "ping"},
                                         {aXattrName, "user.note"},
                                         {aXattrName, "security.capability"},
                                         {aXattrData, std::string("\x01\x00\x00\x02", 4)}});
     },
     false, "twice"},
    {"a_node_behind_a_second_mode",
     [] {
         // The same with the mode: the first says regular file, the second character device.
         return BtrfsCommand(kMknod, {{aPath, "evil"},
                                      {aRdev, Le(makedev(1, 3), 8)},
                                      {aMode, Le(S_IFREG | 0644, 8)},
                                      {aMode, Le(S_IFCHR | 0666, 8)}});
     },
     false, "twice"},
};

INSTANTIATE_TEST_SUITE_P(Forged, ReplicationForgedPrivilegesTest, ::testing::ValuesIn(kForged),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
