// SPDX-License-Identifier: LGPL-2.1-or-later
// Replication over a real ssh connection: an sshd of the test's own on 127.0.0.1 and a
// free high port, with a host key, a client key and a known_hosts file made here (no
// password, strict host key checking), stopped by its pid. The system's sshd and keys are
// never used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <nlohmann/json.hpp>

#include "replication_support.h"

extern char **environ;

namespace {

using kavitest::Volume;
using namespace replication_test;

constexpr char kSshd[] = "/usr/sbin/sshd";

int FreePort() {
    kavi::core::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

bool Accepts(int port) {
    kavi::core::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

// An sshd for one test, with everything it needs in a directory of its own.
class Sshd {
  public:
    Sshd() : dir_("/tmp/sshd-" + std::to_string(getpid())) {}
    void Start() {
        mkdir(dir_.c_str(), 0700);
        mkdir("/run/sshd", 0755);  // its privilege-separation directory
        for (const char *key : {"host_key", "id"}) {
            unlink((dir_ + "/" + key).c_str());
            ASSERT_EQ(kavitest::Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/" + key), 0);
        }
        kavitest::WriteFile(dir_ + "/authorized_keys", kavitest::ReadFile(dir_ + "/id.pub"), 0600);
        port_ = FreePort();
        ASSERT_GT(port_, 0);
        const std::string p = std::to_string(port_);
        kavitest::WriteFile(dir_ + "/sshd_config",
                            "ListenAddress 127.0.0.1\nPort " + p + "\nHostKey " + dir_ +
                                "/host_key\nPidFile " + dir_ + "/sshd.pid\nAuthorizedKeysFile " +
                                dir_ +
                                "/authorized_keys\nStrictModes no\nUsePAM no\n"
                                "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                "PermitRootLogin prohibit-password\nAllowUsers root\n");
        kavitest::WriteFile(dir_ + "/known_hosts",
                            "[127.0.0.1]:" + p + " " + kavitest::ReadFile(dir_ + "/host_key.pub"));
        kavitest::WriteFile(dir_ + "/ssh_config",
                            "Host 127.0.0.1\n  Port " + p + "\n  IdentityFile " + dir_ +
                                "/id\n  IdentitiesOnly yes\n  UserKnownHostsFile " + dir_ +
                                "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                                "  StrictHostKeyChecking yes\n  LogLevel ERROR\n");
        const std::string config = dir_ + "/sshd_config", log = dir_ + "/sshd.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char *argv[] = {kSshd, "-D", "-e", "-f", config.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, kSshd, &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 200 && !Accepts(port_); ++i) usleep(25000);
        ASSERT_TRUE(Accepts(port_)) << kavitest::ReadFile(log);
    }
    ~Sshd() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        kavitest::Shell("rm -rf " + dir_);
    }
    std::string ClientConfig() const { return dir_ + "/ssh_config"; }
    std::string Log() const { return kavitest::ReadFile(dir_ + "/sshd.log"); }

  private:
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

class ReplicationSshTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (access(kSshd, X_OK) != 0) {
            if (kavitest::CiStrict()) GTEST_FAIL() << "needs openssh-server (CI=true)";
            GTEST_SKIP() << "needs /usr/sbin/sshd (openssh-server)";
        }
        target_ = std::make_unique<Volume>(kavitest::UniqueVolumeName());
        sshd_ = std::make_unique<Sshd>();
        ASSERT_NO_FATAL_FAILURE(sshd_->Start());
    }
    void TearDown() override {
        sshd_.reset();
        target_.reset();
        kavitest::SandboxTest::TearDown();
    }
    std::unique_ptr<Volume> target_;
    std::unique_ptr<Sshd> sshd_;
};

TEST_F(ReplicationSshTest, FullAndIncrementalOverSsh) {
    const std::string config = sshd_->ClientConfig();
    KAVISnapReplicaTarget to{target_->c_name(), "root@127.0.0.1", config.c_str(), KAVISNAP_PATH};
    WriteData(vol().root() + "/data", 1 << 20, 5);
    Take(vol(), Name(1), {{"desc", "over ssh"}});
    EXPECT_EQ(Replicate(vol(), to), std::vector<std::string>{Name(1)}) << sshd_->Log();
    WriteData(vol().root() + "/data", 4096, 6, 8192);
    Take(vol(), Name(2), {});

    // The tool's own path, as an administrator runs it.
    std::string out;
    ASSERT_EQ(kavitest::Shell(std::string(KAVISNAP_PATH) + " replicate " + vol().name() +
                                  " --ssh root@127.0.0.1 --ssh-config " + config +
                                  " --remote-kavisnap " KAVISNAP_PATH " --to " + target_->name() +
                                  " --json",
                              &out),
              0)
        << out << sshd_->Log();
    auto doc = nlohmann::json::parse(out, nullptr, false);
    EXPECT_EQ(doc["sent"], nlohmann::json::array({Name(2)})) << out;

    EXPECT_EQ(Names(*target_), Names(vol()));
    for (int i : {1, 2}) {
        auto sent = Tree(vol().snapPath(Name(i)));
        sent.erase("@volumesnap");
        EXPECT_EQ(Tree(target_->snapPath(Name(i))), sent);
        EXPECT_EQ(Attributes(*target_, Name(i))["received-uuid"],
                  Attributes(vol(), Name(i))["subvol_uuid"]);
    }
    EXPECT_EQ(Holders(vol(), Name(2)),
              std::vector<std::string>{"replica:127.0.0.1:" + target_->name()});
    EXPECT_EQ(Holders(vol(), Name(1)), std::vector<std::string>{});

    // A refusal on the remote side comes back with its code; the target is swept and as it was.
    Take(vol(), Name(3), {});
    Take(*target_, Name(3), {{"desc", "the target's own"}});
    const State before = StateOf(*target_);
    kavitest::SetSentinel();
    EXPECT_EQ(Replicate(vol(), to, -1), std::vector<std::string>{});
    EXPECT_EQ(KAVCErrGet(), ERR_SNAPSHOT_EXISTS) << kavitest::Log().Dump();
    EXPECT_EQ(StateOf(*target_), before);
    EXPECT_EQ(Holders(vol(), Name(2)),
              std::vector<std::string>{"replica:127.0.0.1:" + target_->name()});
}

// Words that would change what ssh or the remote shell does never reach them.
TEST_F(ReplicationSshTest, UnsafeHostVolumeAndToolPathAreRefused) {
    Take(vol(), Name(1), {});
    const std::string config = sshd_->ClientConfig();
    const KAVISnapReplicaTarget bad[] = {
        {target_->c_name(), "-oProxyCommand=touch /tmp/owned", config.c_str(), KAVISNAP_PATH},
        {"x;touch /tmp/owned", "root@127.0.0.1", config.c_str(), KAVISNAP_PATH},
        {target_->c_name(), "root@127.0.0.1", config.c_str(), "/usr/bin/kavisnap;touch /tmp/owned"},
        {target_->c_name(), "root@127.0.0.1", "relative/config", KAVISNAP_PATH},
    };
    for (const KAVISnapReplicaTarget &t : bad) {
        kavi::core::List sent(KAVCSzListAlloc(2));
        EXPECT_EQ(KAVISnapReplicaReplicate(vol().c_name(), &t, nullptr, nullptr, sent.address()),
                  -1);
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    }
    EXPECT_FALSE(kavitest::Exists("/tmp/owned"));
    EXPECT_EQ(Names(*target_), std::vector<std::string>{});
}

// What went wrong on the far side, or with ssh itself, is said where the user looks: the
// tool's standard error and the JSON error object carry ssh's own words and the remote
// receiver's reason.
TEST_F(ReplicationSshTest, TheReasonOfAFailureComesBackOverSsh) {
    Take(vol(), Name(1), {});
    const std::string config = sshd_->ClientConfig();
    const std::string closed = "/tmp/ssh-closed-" + std::to_string(getpid());
    kavitest::WriteFile(closed,
                        "Host 127.0.0.1\n  Port " + std::to_string(FreePort()) +
                            "\n  BatchMode yes\n  ConnectTimeout 5\n",
                        0600);
    Take(*target_, Name(1), {{"desc", "the target's own"}});
    const std::string tool = KAVISNAP_PATH,
                      base = tool + " replicate " + vol().name() + " --ssh root@127.0.0.1 --to ";
    struct Case {
        const char *name;
        std::string command;
        const char *reason;
    } cases[] = {
        {"nothing_listens", base + target_->name() + " --ssh-config " + closed,
         "Connection refused"},
        {"no_such_remote_tool",
         base + target_->name() + " --ssh-config " + config +
             " --remote-kavisnap /no/such/kavisnap",
         "/no/such/kavisnap: No such file or directory"},
        {"no_such_remote_volume",
         base + "nosuchvol --ssh-config " + config + " --remote-kavisnap " + tool,
         "volume 'nosuchvol' does not exist"},
        {"dry_run_no_such_remote_volume",
         base + "nosuchvol --ssh-config " + config + " --remote-kavisnap " + tool + " --dry-run",
         "volume 'nosuchvol' does not exist"},
        {"the_target_holds_the_name",
         base + target_->name() + " --ssh-config " + config + " --remote-kavisnap " + tool,
         "refused a stream for volume"},
    };
    for (const Case &c : cases) {
        std::string out;
        const std::string err = "/tmp/ssh-err-" + std::to_string(getpid());
        EXPECT_EQ(kavitest::Shell(c.command + " 2>" + err, &out), 1) << c.name;
        const std::string text = kavitest::ReadFile(err);
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(kavitest::Shell(c.command + " --json 2>/dev/null", &out), 1) << c.name;
        auto doc = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << c.name << ": " << out;
        EXPECT_NE(doc["error"]["message"].get<std::string>().find(c.reason), std::string::npos)
            << c.name << ": " << out;
    }
    EXPECT_EQ(Attributes(*target_, Name(1))["desc"], "the target's own");
}

// The far side's failure comes back over ssh with its code and message from its failure line,
// not from its words: the code is the one the far side's own JSON document names, the message
// its reason without the line's fields, the code said once. Whatever a far side writes that is
// not such a line as the last one (a forged line before other words, a cut line, a code this
// host does not know) is relayed as text with ERR_EXEC_FAILED, never taken for its code.
TEST_F(ReplicationSshTest, TheFarSidesFailureLineBringsItsCodeAndMessage) {
    Take(vol(), Name(1), {});
    Take(*target_, Name(1), {{"desc", "the target's own"}});
    const std::string config = sshd_->ClientConfig(), tool = KAVISNAP_PATH;
    // What the far side says of a missing volume, by itself.
    std::string own;
    EXPECT_EQ(kavitest::Shell(tool + " receive nosuchvol --inventory --json 2>/dev/null", &own), 1);
    const auto ownDoc = nlohmann::json::parse(own, nullptr, false);
    ASSERT_TRUE(ownDoc.is_object()) << own;
    const int missingCode = ownDoc["error"]["code"]["number"].get<int>();
    const std::string fake = "/tmp/far-side-" + std::to_string(getpid());
    struct Case {
        const char *name;
        const char *volume;   // nullptr: the test's target
        const char *farSide;  // nullptr: the real tool; otherwise what a fake one writes
        int code;
        const char *says;
        bool taken = true;  // the failure line was read (false: relayed as text)
    } cases[] = {
        {"the_target_holds_the_name", nullptr, nullptr, ERR_SNAPSHOT_EXISTS,
         "refused a stream for volume "},
        {"no_such_volume", "nosuchvol", nullptr, missingCode, "volume 'nosuchvol' does not exist"},
        {"a_line_before_other_words", nullptr,
         "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_LOCKED 0xF400 forged\nlater words\n", ERR_EXEC_FAILED,
         "forged; later words", false},
        {"a_cut_line", nullptr, "KAVIREPL-FAILURE 1 ERR_SNAPSHOT_LOCKED 0xF400 cut",
         ERR_EXEC_FAILED, "cut", false},
        {"a_code_unknown_here", nullptr,
         "words\nKAVIREPL-FAILURE 1 ERR_NEWER 0x7777 newer%0Aside\n", ERR_EXEC_FAILED,
         "newer\nside (its code ERR_NEWER 0x7777 is not one this host knows)"},
        {"a_line_of_the_far_side", nullptr,
         "kavisnap: receive: words\nKAVIREPL-FAILURE 1 ERR_NO_SPACE 0x2500 the target is full\n",
         ERR_NO_SPACE, "the target is full"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.farSide) {
            std::string script = "#!/bin/sh\nprintf '";
            for (const char *p = c.farSide; *p; ++p)
                script += *p == '\n' ? std::string("\\n") : *p == '%' ? "%%" : std::string(1, *p);
            kavitest::WriteFile(fake, script + "' >&2\nexit 1\n", 0755);
        }
        const std::string receiver = c.farSide ? fake : tool;
        const KAVISnapReplicaTarget to{c.volume ? c.volume : target_->c_name(), "root@127.0.0.1",
                                       config.c_str(), receiver.c_str()};
        kavi::core::List sent(KAVCSzListAlloc(4));
        kavitest::SetSentinel();
        EXPECT_EQ(KAVISnapReplicaReplicate(vol().c_name(), &to, nullptr, nullptr, sent.address()),
                  -1);
        EXPECT_EQ(KAVCErrGet(), c.code) << KAVISnapPolicyErrText();
        const std::string text = KAVISnapPolicyErrText();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // A line taken is not relayed as text; the others are, as they came.
        EXPECT_EQ(text.find("KAVIREPL-FAILURE") == std::string::npos, c.taken) << text;
        EXPECT_EQ(text.find(" 0x"), c.farSide ? text.find(" 0x") : std::string::npos)
            << "the real far side's message comes without its code: " << text;
        const std::string meaning = std::string(": ") + KAVCErrText(c.code);
        EXPECT_FALSE(!c.farSide && text.size() > meaning.size() &&
                     text.compare(text.size() - meaning.size(), meaning.size(), meaning) == 0)
            << "nor with the code's meaning, which the tool says once: " << text;
        // The tool names the code once, in words and in JSON.
        std::string out;
        const std::string command = tool + " replicate " + vol().name() +
                                    " --ssh root@127.0.0.1 --ssh-config " + config +
                                    " --remote-kavisnap " + receiver + " --to " +
                                    (c.volume ? std::string(c.volume) : target_->name());
        const std::string err = "/tmp/far-side-err-" + std::to_string(getpid());
        EXPECT_EQ(kavitest::Shell(command + " --json 2>" + err, &out), 1);
        const auto doc = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << out;
        EXPECT_EQ(doc["error"]["code"]["number"], c.code) << out;
        const std::string said = kavitest::ReadFile(err);
        EXPECT_EQ(said.find("KAVIREPL-FAILURE") == std::string::npos, c.taken) << said;
        const std::string name = KAVCErrName(c.code);
        EXPECT_NE(said.find("(" + name + " 0x"), std::string::npos) << said;
        EXPECT_EQ(said.find("(" + name + " 0x"), said.rfind("(" + name + " 0x")) << said;
    }
    unlink(fake.c_str());
    EXPECT_EQ(Attributes(*target_, Name(1))["desc"], "the target's own");
}

// A pull reads the remote send's failure line the same way: the source's own code for a
// snapshot directory it does not trust, as the call there gives it.
TEST_F(ReplicationSshTest, APullTakesTheRemoteSendsCodeFromItsLine) {
    Take(vol(), Name(1), {});
    const std::string dir = vol().root() + "/@volumesnap";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    kavi::core::Fd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(KAVISnapReplicaSourceInventory(vol().c_name(), devnull.get()), -1);
    const int sourceCode = KAVCErrGet();
    const std::string sourceText = KAVISnapPolicyErrText();
    ASSERT_NE(sourceCode, 0);
    const std::string config = sshd_->ClientConfig();
    const KAVISnapReplicaTarget from{vol().c_name(), "root@127.0.0.1", config.c_str(),
                                     KAVISNAP_PATH};
    kavi::core::List snaps(KAVCSzListAlloc(4)), parents(KAVCSzListAlloc(4));
    kavitest::SetSentinel();
    EXPECT_EQ(
        KAVISnapReplicaPull(&from, target_->c_name(), 0, 0, snaps.address(), parents.address()),
        -1);
    EXPECT_EQ(KAVCErrGet(), sourceCode) << KAVISnapPolicyErrText();
    const std::string text = KAVISnapPolicyErrText();
    EXPECT_NE(text.find("listing the source"), std::string::npos) << text;
    EXPECT_NE(text.find(sourceText), std::string::npos) << text << " / " << sourceText;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(Names(*target_), std::vector<std::string>{});

    // A source volume that is not there is said so, with the code the source's tool gives,
    // not taken for one without snapshots.
    std::string own;
    EXPECT_EQ(kavitest::Shell(std::string(KAVISNAP_PATH) + " receive nosuchvol --inventory " +
                                  "--json 2>/dev/null",
                              &own),
              1);
    const auto doc = nlohmann::json::parse(own, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << own;
    const KAVISnapReplicaTarget missing{"nosuchvol", "root@127.0.0.1", config.c_str(),
                                        KAVISNAP_PATH};
    kavitest::SetSentinel();
    EXPECT_EQ(
        KAVISnapReplicaPull(&missing, target_->c_name(), 0, 0, snaps.address(), parents.address()),
        -1);
    EXPECT_EQ(KAVCErrGet(), doc["error"]["code"]["number"].get<int>()) << KAVISnapPolicyErrText();
    EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("volume 'nosuchvol' does not exist"),
              std::string::npos)
        << KAVISnapPolicyErrText();
}

// A target volume whose name holds a space, a quote, shell syntax and non-ASCII letters
// reaches the remote receiver as one word (a word split or run would name no volume).
TEST_F(ReplicationSshTest, AVolumeNameWithQuoteAndSpaceTravelsAsOneWord) {
    Volume odd(kavitest::UniqueVolumeName() + " it's \xc3\xa9t\xc3\xa9; $(touch owned) -x");
    ASSERT_TRUE(odd.ok());
    Take(vol(), Name(1), {});
    const std::string config = sshd_->ClientConfig();
    KAVISnapReplicaTarget to{odd.c_name(), "root@127.0.0.1", config.c_str(), KAVISNAP_PATH};
    EXPECT_EQ(Replicate(vol(), to), std::vector<std::string>{Name(1)}) << sshd_->Log();
    EXPECT_EQ(Names(odd), std::vector<std::string>{Name(1)});
    EXPECT_FALSE(kavitest::Exists("/root/owned"));
    EXPECT_EQ(Holders(vol(), Name(1)), std::vector<std::string>{"replica:127.0.0.1:" + odd.name()});
}

// The initiator of a pull's base lock on the source: this host and the local volume.
std::string PullInitiator(const Volume &local) {
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    return std::string("replica:") + host + ":" + local.name();
}

// A pull: the remote's send into the confined receive here, in full, then incrementally;
// the remote base lock follows what arrived, and a dry run changes nothing on either side.
TEST_F(ReplicationSshTest, PullFullThenIncrementalMovesTheRemoteBaseLock) {
    const std::string pull = std::string(KAVISNAP_PATH) +
                             " replicate --from root@127.0.0.1:" + vol().name() + " --to " +
                             target_->name() + " --ssh-config " + sshd_->ClientConfig() +
                             " --remote-kavisnap " KAVISNAP_PATH;
    WriteData(vol().root() + "/data", 1 << 20, 5);
    Take(vol(), Name(1), {{"desc", "pulled"}});
    std::string out;
    ASSERT_EQ(kavitest::Shell(pull + " --json", &out), 0) << out << sshd_->Log();
    auto doc = nlohmann::json::parse(out, nullptr, false);
    EXPECT_EQ(doc["received"], nlohmann::json::array({Name(1)})) << out;
    EXPECT_EQ(Holders(vol(), Name(1)), std::vector<std::string>{PullInitiator(*target_)});

    WriteData(vol().root() + "/data", 4096, 6, 8192);
    Take(vol(), Name(2), {});
    const State target = StateOf(*target_), source = StateOf(vol());
    ASSERT_EQ(kavitest::Shell(pull + " --dry-run --json", &out), 0) << out;
    doc = nlohmann::json::parse(out, nullptr, false);
    EXPECT_EQ(doc["plan"],
              nlohmann::json::parse(R"([{"snapshot":")" + Name(2) +
                                    R"(","send":"incremental","parent":")" + Name(1) + R"("}])"))
        << out;
    EXPECT_EQ(StateOf(*target_), target);
    EXPECT_EQ(StateOf(vol()), source);

    ASSERT_EQ(kavitest::Shell(pull, &out), 0) << out << sshd_->Log();
    EXPECT_EQ(out, Name(2) + "\n");
    EXPECT_EQ(Names(*target_), Names(vol()));
    for (int i : {1, 2}) {
        auto sent = Tree(vol().snapPath(Name(i)));
        sent.erase("@volumesnap");
        EXPECT_EQ(Tree(target_->snapPath(Name(i))), sent);
        EXPECT_EQ(Attributes(*target_, Name(i))["received-uuid"],
                  Attributes(vol(), Name(i))["subvol_uuid"]);
    }
    EXPECT_EQ(Attributes(*target_, Name(1))["desc"], "pulled");
    EXPECT_EQ(Holders(vol(), Name(2)), std::vector<std::string>{PullInitiator(*target_)});
    EXPECT_EQ(Holders(vol(), Name(1)), std::vector<std::string>{});
}

// The receive's refusal here is the reason said, and the source's base lock stays as it was.
TEST_F(ReplicationSshTest, APullRefusedHereSaysWhy) {
    Take(vol(), Name(1), {});
    Take(*target_, Name(1), {{"desc", "the target's own"}});
    const State before = StateOf(*target_);
    std::string out;
    EXPECT_EQ(kavitest::Shell(std::string(KAVISNAP_PATH) +
                                  " replicate --from root@127.0.0.1:" + vol().name() + " --to " +
                                  target_->name() + " --ssh-config " + sshd_->ClientConfig() +
                                  " --remote-kavisnap " KAVISNAP_PATH " 2>&1",
                              &out),
              1);
    EXPECT_NE(out.find("ERR_SNAPSHOT_EXISTS"), std::string::npos) << out;
    EXPECT_EQ(StateOf(*target_), before);
    EXPECT_EQ(Attributes(*target_, Name(1))["desc"], "the target's own");
    EXPECT_EQ(Holders(vol(), Name(1)), std::vector<std::string>{});
}

// A source host or volume that would change what ssh or the remote shell does is a usage
// error, refused before anything runs.
TEST_F(ReplicationSshTest, APullFromAnUnsafeHostOrVolumeIsRefused) {
    Take(vol(), Name(1), {});
    const std::string tail = " --to " + target_->name() + " --ssh-config " + sshd_->ClientConfig() +
                             " --remote-kavisnap " KAVISNAP_PATH;
    for (const std::string &from :
         {"'-oProxyCommand=touch /tmp/owned:" + vol().name() + "'",
          std::string("'root@127.0.0.1:x;touch /tmp/owned'"), std::string("'root@127.0.0.1:../x'"),
          std::string("root@127.0.0.1:"),
          "'root@127.0.0.1 -oProxyCommand=touch /tmp/owned:" + vol().name() + "'"}) {
        std::string out;
        EXPECT_EQ(
            kavitest::Shell(
                std::string(KAVISNAP_PATH) + " replicate --from " + from + tail + " 2>&1", &out),
            2)
            << from << ": " << out;
    }
    EXPECT_FALSE(kavitest::Exists("/tmp/owned"));
    EXPECT_EQ(Names(*target_), std::vector<std::string>{});
    EXPECT_EQ(Holders(vol(), Name(1)), std::vector<std::string>{});
}

}  // namespace
