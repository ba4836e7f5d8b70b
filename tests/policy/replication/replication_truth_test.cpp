// SPDX-License-Identifier: LGPL-2.1-or-later
// Replication tells the whole truth: every refusal says its precise reason on standard error
// and in the JSON error object (the policy layer's KAVISnapPolicyErrText), usage errors exit
// 2, any volume name the library accepts is carried, only recorded snapshots are sent, and
// bytes after a stream's end are refused instead of dropped unread.
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <kavivolumesnapshot.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <nlohmann/json.hpp>

#include "replication_support.h"

namespace {

using kavitest::Volume;
using namespace replication_test;

// The two output streams are kept apart, so a test can parse standard output as JSON while it
// looks for the reason on standard error.
struct Ran {
    int status;
    std::string out, err;
};
// The redirection is added at the end of the command, so in a pipeline it applies to the last
// program only: for "cat a b | kavisnap receive v" the file holds what kavisnap said, not what cat
// said. The process id in the file name keeps test processes that run side by side from reading
// each other's errors.
Ran RunTool(const std::string &command) {
    const std::string errFile = "/tmp/truth-stderr-" + std::to_string(getpid());
    Ran r{0, "", ""};
    r.status = kavitest::Shell(command + " 2>" + errFile, &r.out);
    r.err = kavitest::ReadFile(errFile);
    unlink(errFile.c_str());
    return r;
}

// Makes one shell word of any string. Inside single quotes only the quote itself is special, so
// each one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ReplicationTruthTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only, so it has
        // to be asked for here before a volume is made or written to.
        if (IsSkipped() || HasFatalFailure()) return;
        target_ = std::make_unique<Volume>(kavitest::UniqueVolumeName());
        // 256 KiB of data makes the stream long enough for a case below to damage it 5000 bytes
        // before its end.
        WriteData(vol().root() + "/data", 256 << 10, 1);
        Take(vol(), Name(1), {{"desc", "first"}});
    }
    void TearDown() override {
        // Left to the destructor, the target volume would go only after the sandbox's own teardown
        // has run; it has to go before.
        target_.reset();
        kavitest::SandboxTest::TearDown();
    }
    std::unique_ptr<Volume> target_;
};

// The table of cases is built before any fixture exists, so a case holds a function that gets the
// volumes when the test runs. It is a plain function pointer: the lambdas in the table cannot
// capture anything.
struct RefusalCase {
    const char *name;
    std::string (*command)(const Volume &src, const Volume &dst);  // run with --json added
    int status;
    const char *reason;  // on standard error and in the JSON error's message
};

class ReplicationRefusalTest : public ReplicationTruthTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReplicationRefusalTest, SaysItsReasonOnStandardErrorAndInJson) {
    const RefusalCase &c = GetParam();
    const State before = StateOf(*target_);
    // Built once and run twice. Building it may also prepare a damaged stream file, and both runs
    // then read that same file.
    const std::string command = c.command(vol(), *target_);
    const Ran text = RunTool(command);
    EXPECT_EQ(text.status, c.status) << command << "\n" << text.err;
    EXPECT_NE(text.err.find(c.reason), std::string::npos) << command << "\n" << text.err;
    // The reason itself has to be in the text, not a pointer to the system log.
    EXPECT_EQ(text.err.find("system log"), std::string::npos) << text.err;
    const Ran json = RunTool(command + " --json");
    EXPECT_EQ(json.status, c.status);
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
    // next check ends the test with the raw output shown.
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    EXPECT_NE(doc["error"]["message"].get<std::string>().find(c.reason), std::string::npos)
        << json.out;
    // Compared after both runs, so neither the text run nor the JSON run may have changed the
    // target.
    EXPECT_EQ(StateOf(*target_), before);
}

// The caller may still append options: the shell accepts a redirection between the words of a
// command, so a --json after "< file" reaches the tool as an argument.
std::string Receive(const Volume &dst, const std::string &input) {
    return std::string(KAVISNAP_PATH) + " receive " + dst.name() + " < " + input;
}

const RefusalCase kRefusals[] = {
    {"receive_of_a_text_file",
     [](const Volume &, const Volume &d) { return Receive(d, "/etc/passwd"); }, 1,
     "not a replication stream"},
    {"receive_of_a_raw_btrfs_stream",
     [](const Volume &s, const Volume &d) {
         const std::string raw = "/tmp/raw-" + s.name();
         // A valid stream as btrfs itself writes it, without the header that kavisnap send puts in
         // front, so it must fail on the header and never get as far as btrfs receive.
         kavitest::Shell("/sbin/btrfs send -q " + s.snapPath(Name(1)) + " > " + raw);
         return Receive(d, raw);
     },
     1, "not a replication stream"},
    {"receive_of_a_flipped_frame_byte",
     [](const Volume &s, const Volume &d) {
         const std::string file = SendToFile(s, Name(1));
         // The end marker is the last 20 bytes of the file, so a byte 5000 before the end lies
         // ahead of it, among the frames.
         FlipByte(file, FileSize(file) - 5000);
         return Receive(d, file);
     },
     1, "frame checksum mismatch"},
    {"receive_of_a_stream_cut_short",
     [](const Volume &s, const Volume &d) {
         const std::string file = SendToFile(s, Name(1));
         // Exactly the end marker goes: 8 zero bytes, the 8-byte total and its 4-byte checksum.
         // Every frame left is whole with a good checksum, so only the missing marker can tell
         // that the stream is incomplete.
         EXPECT_EQ(truncate(file.c_str(), FileSize(file) - 20), 0);
         return Receive(d, file);
     },
     1, "stream ended early"},
    {"replicate_with_an_ssh_option_as_host",
     [](const Volume &s, const Volume &d) {
         // The host begins with a dash, so ssh would take it for an option instead of a host.
         return std::string(KAVISNAP_PATH) + " replicate " + s.name() + " --to " + d.name() +
                " --ssh -oProxyCommand=x";
     },
     2, "may not begin with '-'"},
    {"replicate_with_shell_syntax_in_the_host",
     [](const Volume &s, const Volume &d) {
         // The single quotes are for the test's own shell: without them it would end the command
         // at the semicolon, and the tool would never see the whole host.
         return std::string(KAVISNAP_PATH) + " replicate " + s.name() + " --to " + d.name() +
                " --ssh 'root@h;touch x'";
     },
     2, "unsafe ssh host 'root@h;touch x': a host is [USER@]HOST"},
    {"replicate_with_a_climbing_ssh_config",
     [](const Volume &s, const Volume &d) {
         // The path is absolute, so it passes that rule and is refused for its ".." component
         // alone.
         return std::string(KAVISNAP_PATH) + " replicate " + s.name() + " --to " + d.name() +
                " --ssh root@127.0.0.1 --ssh-config /etc/../tmp/config";
     },
     2, "unsafe ssh configuration '/etc/../tmp/config'"},
    {"replicate_with_a_relative_ssh_config",
     [](const Volume &s, const Volume &d) {
         return std::string(KAVISNAP_PATH) + " replicate " + s.name() + " --to " + d.name() +
                " --ssh root@127.0.0.1 --ssh-config relative/config";
     },
     2, "an absolute path is needed"},
    {"replicate_to_a_name_no_volume_can_have",
     [](const Volume &s, const Volume &) {
         return std::string(KAVISNAP_PATH) + " replicate " + s.name() + " --to a/b";
     },
     2, "a volume name is one path component"},
    {"receive_into_a_name_no_volume_can_have",
     [](const Volume &, const Volume &) {
         // ".." holds no slash but names the parent directory. The input is no stream either, yet
         // the name is the expected reason, with the status of a usage error.
         return std::string(KAVISNAP_PATH) + " receive .. < /etc/passwd";
     },
     2, "a volume name is one path component"},
    {"replicate_to_a_name_that_is_no_volume",
     [](const Volume &s, const Volume &) {
         // A space is allowed in a name, so this one passes the usage check (status 2) and fails
         // with status 1 when the volume is looked for.
         return std::string(KAVISNAP_PATH) + " replicate " + s.name() + " --to 'back up'";
     },
     1, "volume 'back up' does not exist"},
    {"replicate_dry_run_to_a_name_that_is_no_volume",
     [](const Volume &s, const Volume &) {
         // A dry run has to look for the target as well, and must not describe a replication that
         // could not happen.
         return std::string(KAVISNAP_PATH) + " replicate " + s.name() + " --to 'back up' --dry-run";
     },
     1, "volume 'back up' does not exist"},
};

// The case name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Refusals, ReplicationRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// The "recorded" check read attributes, which come back (empty) for any subvolume.
TEST_F(ReplicationTruthTest, OnlyARecordedSnapshotIsSentOrUsedAsParent) {
    kavitest::MakeSnapshotSubvolume(vol(), Name(2));  // read-only, in the directory, no record
    const std::string refusal = "snapshot " + Name(2) + " of volume " + vol().name() +
                                " is not recorded (a subvolume without a record is not sent)";
    const std::string file = "/tmp/unrecorded-" + vol().name();
    // The first round sends the unrecorded snapshot in full; the second sends the recorded one
    // with the unrecorded one as its parent. Both must name Name(2) as the snapshot at fault.
    for (const bool asParent : {false, true}) {
        kavi::core::Fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        kavitest::SetSentinel();
        EXPECT_EQ(KAVISnapReplicaSend(vol().c_name(), asParent ? Name(1).c_str() : Name(2).c_str(),
                                      asParent ? Name(2).c_str() : nullptr, fd.get()),
                  -1);
        EXPECT_EQ(KAVCErrGet(), ERR_SNAPSHOT_NOT_FOUND);
        EXPECT_EQ(std::string(KAVISnapPolicyErrText()), refusal);
        EXPECT_EQ(FileSize(file), 0) << "nothing written";
    }
    // The shell empties the file before the tool starts, so a size of 0 afterwards means that the
    // tool wrote no part of a stream to standard output.
    const Ran r = RunTool(std::string(KAVISNAP_PATH) + " send " + vol().name() + " " + Name(2) +
                          " > " + file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(FileSize(file), 0);
}

// btrfs receive's own words are the reason: a parent recorded as received whose subvolume
// btrfs cannot find by its received UUID passes our check and fails in btrfs.
TEST_F(ReplicationTruthTest, BtrfsReceiveSaysWhyInItsOwnWords) {
    // The target's own snapshot gets the source snapshot's subvol_uuid as its received-uuid
    // attribute. By its record it is the parent that the stream below needs, although the
    // subvolume was made here and not received.
    Take(*target_, Name(1), {{"received-uuid", Attributes(vol(), Name(1))["subvol_uuid"]}});
    Take(vol(), Name(2), {});
    const std::string file = SendToFile(vol(), Name(2), Name(1));
    const Ran r =
        RunTool(std::string(KAVISNAP_PATH) + " receive " + target_->name() + " < " + file);
    EXPECT_EQ(r.status, 1);
    // ("parent subvol is not reachable ..." here: what btrfs says, whatever it is)
    EXPECT_NE(r.err.find("refused a stream for volume " + target_->name() + ": btrfs receive: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("system log"), std::string::npos) << r.err;
    // The failed receive must leave no Name(2) behind, whole or partial.
    EXPECT_EQ(Names(*target_), std::vector<std::string>{Name(1)});
}

// Two streams in one receive: the first is whole and valid and stays received; what follows
// its end is refused, not dropped unread, and the call and the tool say so.
TEST_F(ReplicationTruthTest, BytesAfterTheEndAreRefusedAndTheFirstStreamKept) {
    Take(vol(), Name(2), {{"desc", "second"}});
    const std::string first = SendToFile(vol(), Name(1)), second = SendToFile(vol(), Name(2));
    const Ran r =
        RunTool("cat " + first + " " + second + " | " KAVISNAP_PATH " receive " + target_->name());
    EXPECT_EQ(r.status, 1) << r.err;
    // The name is printed although the status is 1, so a script that reads the output learns which
    // snapshot was kept.
    EXPECT_EQ(r.out, Name(1) + "\n");
    EXPECT_NE(r.err.find("bytes follow the end of the stream of " + Name(1) +
                         ": refused unread (the snapshot itself was received and recorded)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Names(*target_), std::vector<std::string>{Name(1)});
    EXPECT_EQ(Attributes(*target_, Name(1))["desc"], "first");
    EXPECT_FALSE(kavitest::Exists(target_->snapPath(Name(2))));

    // The C call: -1 with the name handed out.
    Volume other(kavitest::UniqueVolumeName());
    const std::string both = "/tmp/both-" + vol().name();
    // One byte is enough: what follows the end need not look like another stream to be refused.
    kavitest::WriteFile(both, kavitest::ReadFile(first) + "x", 0600);
    kavi::core::Fd fd(open(both.c_str(), O_RDONLY | O_CLOEXEC));
    char name[64] = "";
    EXPECT_EQ(KAVISnapReplicaReceive(other.c_name(), fd.get(), name, sizeof(name)), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_EQ(std::string(name), Name(1));
    EXPECT_EQ(Names(other), std::vector<std::string>{Name(1)});

    // In JSON: the snapshot and the error in one document.
    Volume third(kavitest::UniqueVolumeName());
    const Ran j =
        RunTool(std::string(KAVISNAP_PATH) + " receive " + third.name() + " --json < " + both);
    EXPECT_EQ(j.status, 1);
    const auto doc = nlohmann::json::parse(j.out, nullptr, false);
    EXPECT_EQ(doc["snapshot"], Name(1)) << j.out;
    EXPECT_NE(doc["error"]["message"].get<std::string>().find("bytes follow the end"),
              std::string::npos)
        << j.out;
}

// Names with a space, a quote, '=', '%' and non-ASCII letters, which the library accepts,
// travel in the header, the receiver's command line and the base lock's initiator.
TEST_F(ReplicationTruthTest, AnyVolumeNameTheLibraryAcceptsIsCarried) {
    // A hex escape takes in every hex digit that follows it, so the character after each one
    // matters here: j, = and t are not hex digits and end it.
    Volume from(kavitest::UniqueVolumeName() + " d\xc3\xa9j\xc3\xa0=100%"),
        to(kavitest::UniqueVolumeName() + " it's \xc3\xa9t\xc3\xa9");
    ASSERT_TRUE(from.ok() && to.ok());
    WriteData(from.root() + "/f", 4096, 2);
    Take(from, Name(1), {});
    const Ran r = RunTool(std::string(KAVISNAP_PATH) + " replicate " + Quoted(from.name()) +
                          " --to " + Quoted(to.name()) + " --json");
    ASSERT_EQ(r.status, 0) << r.err << kavitest::Log().Dump();
    EXPECT_EQ(Names(to), std::vector<std::string>{Name(1)});
    // The attribute has the form SENDER:VOLUME. Only what follows the first colon is compared,
    // because the sender part depends on the machine.
    const std::string receivedFrom = Attributes(to, Name(1))["received-from"];
    // Only '=' and '%' are expected to be escaped: the ending "=100%" is carried as "%3D100%25",
    // while the space and the accented letters stay as they are.
    const std::string carried = from.name().substr(0, from.name().find('=')) + "%3D100%25";
    EXPECT_EQ(receivedFrom.substr(receivedFrom.find(':') + 1), carried);
    // The hold on the source snapshot names the target volume, whose space, quote and accents must
    // be read back unchanged.
    EXPECT_EQ(Holders(from, Name(1)), std::vector<std::string>{"replica:localhost:" + to.name()});
    EXPECT_EQ(kavitest::ReadFile(to.snapPath(Name(1)) + "/f"),
              kavitest::ReadFile(from.snapPath(Name(1)) + "/f"));
}

}  // namespace
