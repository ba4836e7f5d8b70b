// SPDX-License-Identifier: LGPL-2.1-or-later
// One prune and one replication per volume at a time: a second one is refused at once with
// ERR_LOCK_TIMEOUT and the first holder named, dry runs and the other kind pass, and a link
// or a directory others may write in the guard's place is refused, not followed.
#include <fcntl.h>
#include <kavitest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

// The fixture plays the part of a running prune or replication: it takes an flock on a file in
// this directory named after the volume and the kind, and a test then starts the tool and reads
// the refusal from its JSON error document. Hold and Release share one descriptor. The directory
// is removed before and after each test, so no lock file, link or mode is carried over.
constexpr char kDir[] = "/run/lock/kavisnap";

class KavisnapGuardTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        kavitest::Shell(std::string("rm -rf ") + kDir);
    }
    void TearDown() override {
        // Release sets the descriptor to -1, so it is not closed a second time here.
        if (held_ >= 0) close(held_);
        kavitest::Shell(std::string("rm -rf ") + kDir);
        kavitest::SandboxTest::TearDown();
    }
    // Holds the guard of KIND on the volume as a running command would.
    void Hold(const std::string &kind) {
        mkdir(kDir, 0755);
        // Close-on-exec matters: an flock belongs to the open file, and a child that inherited the
        // descriptor could keep the lock alive after Release.
        held_ = open((std::string(kDir) + "/" + vol().name() + "." + kind).c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held_, 0);
        // Without LOCK_NB a lock held elsewhere would hang the test instead of failing it.
        ASSERT_EQ(flock(held_, LOCK_EX | LOCK_NB), 0);
        // An invented process id, which the refusal must read from the file and name as "process
        // 4242".
        const std::string pid = "4242\n";
        ASSERT_EQ(write(held_, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    }
    void Release() {
        close(held_);
        held_ = -1;
    }

  private:
    int held_ = -1;
};

json Document(const tooltest::Run &r) { return json::parse(r.out, nullptr, false); }

TEST_F(KavisnapGuardTest, ASecondPruneIsRefusedWithTheFirstNamed) {
    Hold("prune");
    tooltest::Run r = tooltest::Kavisnap({"prune", vol().name(), "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    json doc = Document(r);
    ASSERT_TRUE(doc.contains("error")) << r.out;
    EXPECT_EQ(doc["error"]["command"], "prune");
    EXPECT_EQ(doc["error"]["code"]["name"], "ERR_LOCK_TIMEOUT");
    EXPECT_NE(doc["error"]["message"].get<std::string>().find("process 4242"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;

    // `timeline` is stopped by the prune guard too, and before it takes its snapshot, as the empty
    // list below shows.
    r = tooltest::Kavisnap({"timeline", vol().name(), "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Document(r)["error"]["code"]["name"], "ERR_LOCK_TIMEOUT") << r.out;
    EXPECT_EQ(Document(tooltest::Kavisnap({"list", vol().name(), "--json"}))["snapshots"].size(),
              0u)
        << "a refused timeline takes no snapshot";

    r = tooltest::Kavisnap({"prune", vol().name(), "--dry-run", "--json"});
    EXPECT_EQ(r.status, 0) << "a dry run changes nothing and is not guarded: " << r.out << r.err;

    kavitest::Volume target(kavitest::UniqueVolumeName());
    r = tooltest::Kavisnap({"replicate", vol().name(), "--to", target.name(), "--json"});
    EXPECT_EQ(r.status, 0) << "the other kind passes: " << r.out << r.err;

    // Only the lock goes; the file stays, with 4242 still in it. The prune below must therefore go
    // by the lock and not by the file's presence or content.
    Release();
    r = tooltest::Kavisnap({"prune", vol().name(), "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(KavisnapGuardTest, ASecondReplicationIsRefused) {
    kavitest::Volume target(kavitest::UniqueVolumeName());
    Hold("replicate");
    tooltest::Run r =
        tooltest::Kavisnap({"replicate", vol().name(), "--to", target.name(), "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Document(r)["error"]["command"], "replicate") << r.out;
    EXPECT_EQ(Document(r)["error"]["code"]["name"], "ERR_LOCK_TIMEOUT") << r.out;
    r = tooltest::Kavisnap(
        {"replicate", vol().name(), "--to", target.name(), "--dry-run", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = tooltest::Kavisnap({"prune", vol().name(), "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(KavisnapGuardTest, ALinkOrAnOpenDirectoryInTheGuardsPlaceIsRefused) {
    ASSERT_EQ(mkdir(kDir, 0755), 0);
    kavitest::WriteFile("/tmp/guard-target", "untouched");
    const std::string link = std::string(kDir) + "/" + vol().name() + ".prune";
    ASSERT_EQ(symlink("/tmp/guard-target", link.c_str()), 0);
    tooltest::Run r = tooltest::Kavisnap({"prune", vol().name(), "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(Document(r)["error"]["command"], "prune") << r.out;
    EXPECT_EQ(kavitest::ReadFile("/tmp/guard-target"), "untouched");
    // With the link gone, the mode of the directory is the only reason left for the second
    // refusal.
    unlink(link.c_str());

    // chmod is used because the umask would take bits away from a mode given to mkdir.
    ASSERT_EQ(chmod(kDir, 0777), 0);
    r = tooltest::Kavisnap({"prune", vol().name(), "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(Document(r)["error"]["message"].get<std::string>().find(kDir), std::string::npos)
        << r.out;
}

}  // namespace
