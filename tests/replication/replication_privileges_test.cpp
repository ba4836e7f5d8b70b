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
// The redirection is put at the end of the command, so for a pipeline the shell applies it to the
// last part only: after "send | receive", err holds what the receiver said. The file is named
// after the process and removed once it is read.
Ran RunTool(const std::string &command) {
    const std::string errFile = "/tmp/privileges-stderr-" + std::to_string(getpid());
    Ran r{0, "", ""};
    r.status = kavitest::Shell(command + " 2>" + errFile, &r.out);
    r.err = kavitest::ReadFile(errFile);
    unlink(errFile.c_str());
    return r;
}

// True when the attribute exists and is not empty. A file that does not exist gives false as well.
// The link itself is asked, not what it points to.
bool HasCapability(const std::string &path) {
    char buf[64];
    return lgetxattr(path.c_str(), "security.capability", buf, sizeof(buf)) > 0;
}

// The whole st_mode, with the file type bits beside the permissions, so callers compare with
// values such as S_IFREG | 0755. When lstat fails, the failure is recorded and the zeroed struct
// gives mode 0.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Builds a source tree with one of each kind of privilege and takes snapshot Name(1) of it, with
// an empty second volume to receive into. The tests change the live source tree only after that
// snapshot, so they can still send it as it was.
class ReplicationPrivilegesTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        // A skip or a fatal failure in the base class only returns from its own SetUp, so it has
        // to be noticed here before the volumes are used.
        if (IsSkipped() || HasFatalFailure()) return;
        if (access("/usr/sbin/setcap", X_OK) != 0) {
            // Without setcap the test is skipped, but in strict mode that counts as a failure, so
            // a lost package cannot quietly switch these checks off.
            if (kavitest::CiStrict()) GTEST_FAIL() << "needs libcap2-bin (CI=true)";
            GTEST_SKIP() << "needs /usr/sbin/setcap (libcap2-bin)";
        }
        target_ = std::make_unique<Volume>(kavitest::UniqueVolumeName());
        const std::string r = vol().root();
        WriteData(r + "/su", 8192, 1);
        WriteData(r + "/gsh", 4096, 2);
        WriteData(r + "/ping", 4096, 3);
        // The bits and the capability are set after the data is written, since Linux drops a
        // file's capability when the file is written to and may clear set-id bits too.
        ASSERT_EQ(chmod((r + "/su").c_str(), S_ISUID | 0755), 0);
        ASSERT_EQ(chmod((r + "/gsh").c_str(), S_ISGID | 0755), 0);
        ASSERT_EQ(kavitest::Shell("/usr/sbin/setcap cap_net_raw+ep " + r + "/ping"), 0);
        ASSERT_EQ(mkdir((r + "/dev").c_str(), 0755), 0);
        ASSERT_EQ(mknod((r + "/dev/mem").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // A second name for the same node. It counts as one device node, yet both names must stay
        // away from the target, and both appear in the target's record.
        ASSERT_EQ(link((r + "/dev/mem").c_str(), (r + "/dev/mem2").c_str()), 0);
        // A fifo is a special file but not a device, so it has to arrive even by default.
        ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0644), 0);
        Take(vol(), Name(1), {});
    }
    void TearDown() override {
        target_.reset();
        kavitest::SandboxTest::TearDown();
    }
    // An empty parent sends the full snapshot, otherwise an incremental from that parent. The Ran
    // that comes back has the receiver's JSON as its output, since the sender's output goes into
    // the pipe.
    Ran SendReceive(const Volume &to, const std::string &snap, const std::string &parent,
                    const std::string &receiveOptions) {
        return RunTool(std::string(KAVISNAP_PATH) + " send " + vol().name() + " " + snap +
                       (parent.empty() ? "" : " --parent " + parent) +
                       " | " KAVISNAP_PATH " receive " + to.name() + " --json " + receiveOptions);
    }
    std::unique_ptr<Volume> target_;
};

TEST_F(ReplicationPrivilegesTest, ByDefaultNoDeviceNodeSetIdBitOrCapabilityArrives) {
    // Emptied first, so that the message looked for below can only come from this receive.
    kavitest::Log().Clear();
    const Ran r = SendReceive(*target_, Name(1), "", "");
    ASSERT_EQ(r.status, 0) << r.out << r.err << kavitest::Log().Dump();
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(doc["snapshot"], Name(1)) << r.out;
    EXPECT_EQ(doc["privileges"], "left out") << r.out;
    // The two modes are those of su and gsh, the capability is that of ping, and the node counts
    // once in spite of its hard link.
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
    EXPECT_EQ(ModeOf(got + "/su"), S_IFREG | 0755);
    EXPECT_EQ(ModeOf(got + "/gsh"), S_IFREG | 0755);
    EXPECT_FALSE(HasCapability(got + "/ping"));
    EXPECT_EQ(ModeOf(got + "/ping") & 07777, 0644u);
    EXPECT_FALSE(kavitest::Exists(got + "/dev/mem"));
    EXPECT_FALSE(kavitest::Exists(got + "/dev/mem2")) << "a link to a node is a node";
    EXPECT_TRUE(kavitest::IsDir(got + "/dev"));
    EXPECT_TRUE(S_ISFIFO(ModeOf(got + "/fifo")));
    // Only the privilege is left out: the file's data must equal that in the source snapshot.
    EXPECT_EQ(kavitest::ReadFile(got + "/su"), kavitest::ReadFile(vol().snapPath(Name(1)) + "/su"));
    // The receiver's record in the snapshot's attributes: "d:" before each path of a device node,
    // "c:" before each file that lost a capability, with paths relative to the snapshot. The
    // set-id files su and gsh are counted but not listed.
    EXPECT_EQ(Attributes(*target_, Name(1))["received-left-out"], "d:dev/mem,d:dev/mem2,c:ping");

    // The next snapshot touches the node, moves its directory, sets the bit again, gives a
    // second file a capability and takes the first one's away: the incremental stream still
    // arrives, and still without privileges.
    const std::string r0 = vol().root();
    // The target has no dev/mem to change and no capability on ping to take away. A stream that
    // names them can be applied only by a receiver that takes into account what its base snapshot
    // went without.
    ASSERT_EQ(chmod((r0 + "/dev/mem").c_str(), 0600), 0);
    ASSERT_EQ(rename((r0 + "/dev").c_str(), (r0 + "/devices").c_str()), 0);
    // The permissions change from 0755 to 0711 along with the bit, so the check below can tell a
    // mode that arrived without its bit from one that was not applied at all.
    ASSERT_EQ(chmod((r0 + "/su").c_str(), S_ISUID | 0711), 0);
    WriteData(r0 + "/ping2", 4096, 4);
    ASSERT_EQ(kavitest::Shell("/usr/sbin/setcap cap_net_admin+ep " + r0 + "/ping2"), 0);
    ASSERT_EQ(kavitest::Shell("/usr/sbin/setcap -r " + r0 + "/ping"), 0);
    Take(vol(), Name(2), {});
    const Ran inc = SendReceive(*target_, Name(2), Name(1), "");
    ASSERT_EQ(inc.status, 0) << inc.out << inc.err << kavitest::Log().Dump();
    const auto incDoc = nlohmann::json::parse(inc.out, nullptr, false);
    // The counts cover this stream alone: no new node is made, so 0; su gets its bit again, so 1;
    // ping2 gets a capability, so 1. The untouched gsh is not counted again.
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
    // Unlike the counts, the record describes the whole snapshot. The nodes are carried over from
    // the base under the directory's new name, ping is gone because the source took its capability
    // away, and ping2 is new.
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
    // With nothing left out there is no notice on standard error either.
    EXPECT_EQ(r.err, "");
    const std::string got = target_->snapPath(Name(1));
    EXPECT_EQ(ModeOf(got + "/su"), S_IFREG | S_ISUID | 0755);
    EXPECT_EQ(ModeOf(got + "/gsh"), S_IFREG | S_ISGID | 0755);
    EXPECT_TRUE(HasCapability(got + "/ping"));
    struct stat st {};
    ASSERT_EQ(lstat((got + "/dev/mem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    // The attribute is missing altogether, not present with an empty value.
    EXPECT_EQ(Attributes(*target_, Name(1)).count("received-left-out"), 0u);

    // replicate passes the choice on to its receiver.
    Volume third(kavitest::UniqueVolumeName());
    KAVISnapReplicaTarget to = LocalTarget(third);
    kavi::List sent(KAVCSzListAlloc(2));
    ASSERT_EQ(KAVISnapReplicaReplicateEx(vol().c_name(), &to, KAVI_SNAP_REPLICA_KEEP_PRIVILEGES,
                                         nullptr, nullptr, sent.address()),
              0)
        << KAVISnapPolicyErrText();
    EXPECT_TRUE(HasCapability(third.snapPath(Name(1)) + "/ping"));
    EXPECT_TRUE(S_ISCHR(ModeOf(third.snapPath(Name(1)) + "/dev/mem")));
    // and leaves them out without it.
    Volume fourth(kavitest::UniqueVolumeName());
    // The same source snapshot goes to a fresh volume without the flag, so the difference in the
    // results comes from the flag and not from the tree.
    EXPECT_EQ(Replicate(vol(), LocalTarget(fourth)), std::vector<std::string>{Name(1)});
    EXPECT_FALSE(HasCapability(fourth.snapPath(Name(1)) + "/ping"));
    EXPECT_FALSE(kavitest::Exists(fourth.snapPath(Name(1)) + "/dev/mem"));
    EXPECT_EQ(ModeOf(fourth.snapPath(Name(1)) + "/su"), S_IFREG | 0755);
}

// The register starts with all bits set and is inverted at the end, the form in which the stream's
// header carries its checksum.
uint32_t Crc32c(const std::string &s) {
    uint32_t crc = ~0u;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
}
std::string Le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// The stream in `file` with one more line in its header text (checksum made good).
std::string WithHeaderLine(const std::string &file, const std::string &line) {
    const std::string real = kavitest::ReadFile(file);
    uint32_t len = 0;
    // The text length is the four bytes at offset 12, after the 8-byte magic and the 4-byte
    // version, lowest byte first. The loop starts with the highest; the cast keeps a byte above
    // 0x7f from being extended with its sign.
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(real[12 + i]);
    // The line goes in after the last line of the text, so it must bring its own newline.
    const std::string text = real.substr(16, len) + line;
    std::string head = "KAVIREPL" + Le32(1) + Le32(static_cast<uint32_t>(text.size())) + text;
    head += Le32(Crc32c(head));
    const std::string forged = file + ".forged";
    // The old header ends after its 16 fixed bytes, the text and 4 bytes of checksum. What follows
    // can be copied as it is, because the frames have checksums of their own that do not cover the
    // header.
    kavitest::WriteFile(forged, head + real.substr(16 + len + 4), 0600);
    return forged;
}

// The C call counts what it left out, and a sender cannot forge the record that an
// incremental starts from: a header attribute of that name is not recorded.
TEST_F(ReplicationPrivilegesTest, TheCallCountsAndTheRecordIsTheReceiversOwn) {
    // The forged line claims that su was left out as a device node. Were it taken over, the record
    // would differ from the expected one below.
    const std::string file =
        WithHeaderLine(SendToFile(vol(), Name(1)), "attr.received-left-out=d:su\n");
    kavi::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    char name[64] = "";
    // Started at 99, so each count below must have been written by the call; one it left alone
    // would show.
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
    // The first descriptor has been read on, so the file is opened anew to start at its beginning.
    // The same file was accepted with flags 0, whereas flags 0x2 must be turned down as a bad
    // argument.
    kavi::Fd again(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(KAVISnapReplicaReceiveEx(target_->c_name(), again.get(), 0x2, nullptr, 0, nullptr),
              -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
}

}  // namespace
