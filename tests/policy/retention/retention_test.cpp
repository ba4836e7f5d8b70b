// SPDX-License-Identifier: LGPL-2.1-or-later
// Policies, prune and timeline on real btrfs, through the kavisnap tool as administrators
// and the timer use it, and through the C API where threads race it. Past snapshots are
// fabricated the way the library would have left them: a read-only subvolume named after
// its time and a section with cleanup=timeline.
#include <dirent.h>
#include <fault.h>
#include <fcntl.h>
#include <kavisnappolicy.h>
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <kavicore.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "retention_names.h"

namespace {

using nlohmann::json;

// The tool's exit status and output: messages folded in, or (for JSON) dropped.
struct ToolRun {
    // The status is what the tests tell outcomes apart by: 0 for success, 1 for a request that
    // failed and 2 for a usage error.
    int status;
    std::string out;
};
// The arguments go to a shell as they are, so a caller has to quote a value with a space in it. By
// default the error output is folded in, and a test can look for a message without caring which
// stream carried it.
ToolRun Kavisnap(const std::string &args, const char *errors = "2>&1") {
    ToolRun r{0, ""};
    r.status = kavitest::Shell(std::string(KAVISNAP_PATH) + " " + args + " " + errors, &r.out);
    return r;
}
// The error output is thrown away here, because a single message line mixed into the output would
// make it unreadable as JSON.
json KavisnapJson(const std::string &args, int expectStatus = 0) {
    const ToolRun r = Kavisnap(args + " --json", "2>/dev/null");
    EXPECT_EQ(r.status, expectStatus) << args << "\n" << r.out;
    // With exceptions turned off, output that is not JSON gives a discarded value here instead of
    // a throw; the status and the output were already reported above.
    return json::parse(r.out, nullptr, false);
}

// The library's view of the volume. The tests hold it against Subvolumes, the view of the
// directory: a name in one set and not in the other is a record without its subvolume or the
// reverse.
std::set<std::string> Listed(const kavitest::Volume &v) {
    kavi::core::List list(KAVCSzListAlloc(64));
    EXPECT_EQ(KAVIVolumeSnapList(v.c_name(), list.address()), 0);
    const auto items = kavi::core::Items(list.get());
    return {items.begin(), items.end()};
}

std::set<std::string> Subvolumes(const kavitest::Volume &v) {
    std::set<std::string> out;
    // The prefix picks out snapshot names and leaves aside the policy file and its damaged copies,
    // which start with '@' in the same directory.
    for (const std::string &n : kavitest::ListDir(v.snapDir()))
        if (n.rfind("GMT-", 0) == 0) out.insert(n);
    return out;
}

// Each test works on the sandbox's volume. The helpers make snapshots of any age without waiting:
// a subvolume first, then its record, with names computed from the wanted time.
class RetentionTest : public kavitest::SandboxTest {
  protected:
    // A snapshot as a timeline run `ago` seconds back would have left it.
    std::string Fabricate(time_t when, bool timeline = true) {
        const std::string name = NameOf(when);
        kavitest::MakeSnapshotSubvolume(vol(), name);
        kavi::core::Hash attrs(KAVCSzHashAlloc(8));
        KAVCSzHashSetValue(attrs.address(), "desc", "fabricated");
        // Without this attribute the snapshot is no candidate of the policy; the tests use such a
        // one as the manual snapshot that a prune has to leave alone.
        if (timeline) KAVCSzHashSetValue(attrs.address(), "cleanup", "timeline");
        EXPECT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), name.c_str(), attrs.get()), 0);
        return name;
    }
    // Returns the names oldest first, so back() is the newest. With 3 days they lie three, two and
    // one day before `base`. Plans are newest first, so tests that compare the two count the index
    // backwards.
    std::vector<std::string> FabricateDays(int days, time_t base) {
        std::vector<std::string> names;
        for (int d = days; d >= 1; --d) names.push_back(Fabricate(base - d * 86400L));
        return names;
    }
    // The given keys are merged into the policy already set, unless the settings begin with
    // --reset. A failed assertion leaves only this helper, not the test that called it.
    void SetPolicy(const std::string &settings) {
        ToolRun r = Kavisnap("policy " + vol().name() + " " + settings);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // The policy lives in the snapshot directory under a name starting with '@', which is why
    // several tests check that it is not taken for a snapshot.
    std::string PolicyFile() { return vol().snapDir() + "/@" + vol().name() + ".policy"; }
};

// Gives noon UTC of the day before the current one: at 08:00 on the 20th, midnight of the 20th
// plus 12 hours minus a day is 12:00 on the 19th. That is in the past at any hour the tests run,
// and whole days counted back from it fall on separate UTC days.
time_t NoonToday() { return time(nullptr) / 86400 * 86400 + 12 * 3600 - 86400; }

TEST_F(RetentionTest, PolicyIsSetShownAndClearedInAFileOfFixedMode) {
    // A strict umask shows that the file's mode does not come from the caller's: under 077 a
    // plainly created file would end up 0600, not the 0644 expected below.
    const mode_t old = umask(077);
    ToolRun r = Kavisnap("policy " + vol().name() + " keep-daily=7 keep-within=36h min-age=90m");
    // Put back before the first assertion, since one that fails leaves the test at once and would
    // leave the umask in place.
    umask(old);
    ASSERT_EQ(r.status, 0) << r.out;
    json j = KavisnapJson("policy " + vol().name());
    EXPECT_EQ(j["policy"], json({{"keep-daily", "7"}, {"keep-within", "36h"}, {"min-age", "90m"}}));
    EXPECT_EQ(j["format_version"], 1);
    struct stat st;
    // lstat rather than stat, so that a symbolic link in the file's place would be seen as a link.
    ASSERT_EQ(lstat(PolicyFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(kavitest::ReadFile(PolicyFile()),
              "[policy]\nkeep-daily=7\nkeep-within=36h\nmin-age=90m\n");
    EXPECT_TRUE(Listed(vol()).empty()) << "the policy file is not a snapshot";
    ToolRun audit = Kavisnap("check " + vol().name());
    EXPECT_EQ(audit.status, 0) << "the audit finds nothing in the policy file: " << audit.out;

    // Clearing takes out the named keys and leaves the others, here keep-daily, as they were.
    ASSERT_EQ(Kavisnap("policy " + vol().name() + " --clear keep-within min-age").status, 0);
    EXPECT_EQ(KavisnapJson("policy " + vol().name())["policy"], json({{"keep-daily", "7"}}));
    // A misspelt key is an error and not a silent success, otherwise its writer would believe a
    // rule gone that still applies.
    r = Kavisnap("policy " + vol().name() + " --clear keep-dialy");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("keep-dialy"), std::string::npos) << r.out;
}

TEST_F(RetentionTest, AFreshVolumeHasTheEmptyPolicyAndNothingToPrune) {
    json j = KavisnapJson("policy " + vol().name());
    EXPECT_EQ(j["policy"], json::object());
    // A volume without a policy file has the empty policy, under which a prune plans nothing to
    // delete; here there is not even a snapshot to plan.
    json plan = KavisnapJson("prune " + vol().name());
    EXPECT_EQ(plan["plan"], json::array());
    EXPECT_FALSE(kavitest::Exists(vol().snapDir())) << "reading creates nothing";
    EXPECT_TRUE(kavitest::Log().Lines().empty()) << kavitest::Log().Dump();
}

// Writers of different keys at once: each change is one read-modify-write under the volume's
// metadata lock, so none is lost.
TEST_F(RetentionTest, ConcurrentPolicyChangesLoseNoKey) {
    const char *keys[] = {"keep-last",   "keep-hourly",  "keep-daily",
                          "keep-weekly", "keep-monthly", "keep-yearly"};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const char *k : keys)
        threads.emplace_back([&, k] {
            // Each thread owns one key and writes 1 to 5 in turn. If two changes read the same old
            // file, the later write would put back an older value of the other's key or drop it,
            // and that key would not end at 5.
            for (int i = 1; i <= 5; ++i) {
                kavi::core::Hash set(KAVCSzHashAlloc(4));
                KAVCSzHashSetValue(set.address(), k, std::to_string(i).c_str());
                if (KAVISnapPolicySet(vol().c_name(), set.get()) != 0) ++failures;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    kavi::core::Hash got(KAVCSzHashAlloc(8));
    ASSERT_EQ(KAVISnapPolicyGet(vol().c_name(), got.address()), 0);
    for (const char *k : keys) {
        // A key that is gone gives a null pointer, which is turned into a word so that the failure
        // message says what happened.
        const char *v = KAVCSzHashGetValue(got.get(), k);
        EXPECT_STREQ(v ? v : "(none)", "5") << k;
    }
}

TEST_F(RetentionTest, BadValuesAreRefusedNamingTheKeyAndChangeNothing) {
    SetPolicy("keep-last=3");
    // The bytes are kept and compared at the end, so even a rewrite with the same meaning would
    // show.
    const std::string before = kavitest::ReadFile(PolicyFile());
    const struct {
        const char *setting, *named;
    } bad[] = {{"keep-daily=seven", "keep-daily"}, {"keep-weekly=-1", "keep-weekly"},
               {"keep-within=14", "keep-within"},  {"min-age=2y", "min-age"},
               {"keep-forever=1", "keep-forever"}, {"keep-last=5 keep-hourly=x", "keep-hourly"}};
    // The last setting pairs a valid keep-last=5 with a bad keep-hourly. The whole change has to
    // be refused, which the byte comparison at the end confirms: keep-last is still 3.
    for (const auto &b : bad) {
        ToolRun r = Kavisnap("policy " + vol().name() + " " + b.setting);
        EXPECT_EQ(r.status, 1) << b.setting << ": " << r.out;
        EXPECT_NE(r.out.find(b.named), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ERR_BAD_ARGUMENT"), std::string::npos) << r.out;
    }
    json err = KavisnapJson("policy " + vol().name() + " keep-daily=x", 1);
    EXPECT_EQ(err["error"]["code"]["name"], "ERR_BAD_ARGUMENT");
    EXPECT_EQ(kavitest::ReadFile(PolicyFile()), before);
}

TEST_F(RetentionTest, AVolumeThatDoesNotExistIsAClearError) {
    // Reading, setting, pruning, a dry run and a timeline run all have to name the missing volume,
    // so the check sits at each entrance and not only where something is written.
    for (const char *cmd : {"policy novolume", "policy novolume keep-last=1", "prune novolume",
                            "prune novolume --dry-run", "timeline novolume"}) {
        ToolRun r = Kavisnap(cmd);
        EXPECT_EQ(r.status, 1) << cmd << ": " << r.out;
        EXPECT_NE(r.out.find("novolume"), std::string::npos) << r.out;
    }
    // None of the commands may have created the volume's directory on its way to the error.
    EXPECT_FALSE(kavitest::Exists("/novolume"));
}

// A damaged policy stops every deletion and never a snapshot: the prune and the policy's
// reading fail naming the file and the line, the timeline takes its snapshot and then fails
// its prune; setting keys replaces the file after copying it beside itself.
TEST_F(RetentionTest, ADamagedPolicyFileStopsThePruneButNeverTheSnapshot) {
    const time_t base = NoonToday();
    FabricateDays(5, base);
    SetPolicy("keep-last=1");
    // The set that must survive. It grows by the one snapshot each round's timeline run takes, and
    // the next round compares against the grown set.
    std::set<std::string> expected = Listed(vol());
    // Each entry is a different way for the file to be unusable, with the text the message must
    // hold to lead a person to the place. The file that is cut off is refused although its last
    // line would read well, because the missing newline means the value may be incomplete:
    // "keep-daily=1" could be the start of 14.
    const struct {
        const char *what;
        std::string bytes;
        const char *line;
    } damaged[] = {
        {"cut off", "[policy]\nkeep-last=1\nkeep-daily=1", "line 3 ('keep-daily=1')"},
        {"garbage line", "[policy]\nkeep-last=1\n\x01\x02garbage\n", "line 3"},
        {"second section", "[policy]\nkeep-last=1\n[other]\nx=1\n", "line 3 ('[other]')"},
        {"key before head", "keep-last=1\n[policy]\n", "line 1 ('keep-last=1')"},
        {"unknown key", "[policy]\nkeep-lats=1\n", "line 2 ('keep-lats=1')"},
        {"bad value", "[policy]\nkeep-last=-4\n", "line 2 ('keep-last=-4')"},
        {"key twice", "[policy]\nkeep-last=1\nkeep-last=0\n", "line 3"}};
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.what);
        kavitest::WriteFile(PolicyFile(), d.bytes);
        // Showing the policy and a dry run fail like the real prune does, so nobody is shown a
        // plan made from a file that could not be read.
        for (const char *cmd : {"prune ", "prune --dry-run ", "policy "}) {
            ToolRun r = Kavisnap(cmd + vol().name());
            EXPECT_EQ(r.status, 1) << cmd << r.out;
            for (const std::string &said :
                 {std::string("policy file ") + PolicyFile() + " is damaged: ", std::string(d.line),
                  std::string("ERR_READ_FAILED"), std::string("--reset")})
                EXPECT_NE(r.out.find(said), std::string::npos) << cmd << ": " << said << "\n"
                                                               << r.out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a name of its own
        ToolRun t = Kavisnap("timeline " + vol().name());
        // The run reports failure although it took its snapshot, because the prune that belongs to
        // it was not done. The output has both sentences.
        EXPECT_EQ(t.status, 1) << t.out;
        EXPECT_NE(t.out.find(": taken\n"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("not pruned: policy file " + PolicyFile()), std::string::npos)
            << t.out;
        EXPECT_NE(t.out.find(d.line), std::string::npos) << t.out;
        const std::set<std::string> now = Listed(vol());
        // The policy was keep-last=1 before the damage, so falling back to what could still be
        // read of it would have deleted the older snapshots, and the count would show it.
        ASSERT_EQ(now.size(), expected.size() + 1) << "one snapshot taken, none deleted";
        EXPECT_TRUE(std::includes(now.begin(), now.end(), expected.begin(), expected.end()));
        expected = now;
        EXPECT_EQ(kavitest::ReadFile(PolicyFile()), d.bytes) << "reading changes nothing";

        // Setting a key through the tool starts afresh from a damaged file: nothing of the old
        // content is merged, so the new file holds keep-last=2 and no other line.
        ToolRun set = Kavisnap("policy " + vol().name() + " keep-last=2");
        EXPECT_EQ(set.status, 0) << set.out;
        EXPECT_EQ(kavitest::ReadFile(PolicyFile()), "[policy]\nkeep-last=2\n");
        std::vector<std::string> copies;
        for (const std::string &n : kavitest::ListDir(vol().snapDir()))
            if (n.rfind("@" + vol().name() + ".policy.damaged-", 0) == 0) copies.push_back(n);
        ASSERT_EQ(copies.size(), 1u);
        const std::string copy = vol().snapDir() + "/" + copies[0];
        EXPECT_EQ(kavitest::ReadFile(copy), d.bytes) << "the copy holds the damaged bytes";
        EXPECT_NE(set.out.find("its copy is " + copy), std::string::npos) << set.out;
        struct stat st;
        ASSERT_EQ(lstat(copy.c_str(), &st), 0);
        // The copy is for its owner alone, unlike the policy file with its 0644.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Removed so that the next round again finds exactly one copy.
        ASSERT_EQ(unlink(copy.c_str()), 0);
        EXPECT_EQ(Listed(vol()), expected) << "a replaced policy deletes nothing by itself";
    }
    ASSERT_EQ(unlink(PolicyFile().c_str()), 0);
    // A directory in the file's place is not damage that can be copied and replaced. Setting a key
    // and --reset both refuse it with a code of its own and leave it there.
    ASSERT_EQ(mkdir(PolicyFile().c_str(), 0755), 0);
    ToolRun r = Kavisnap("prune " + vol().name());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERR_NOT_REGULAR_FILE"), std::string::npos) << r.out;
    // The commands are format strings, since the volume's name stands in the middle of them.
    for (const char *cmd : {"policy %s keep-last=1", "policy %s --reset"}) {
        char line[256];
        snprintf(line, sizeof(line), cmd, vol().c_name());
        ToolRun p = Kavisnap(line);
        EXPECT_EQ(p.status, 1) << cmd << ": " << p.out;
        EXPECT_NE(p.out.find("ERR_NOT_REGULAR_FILE"), std::string::npos) << p.out;
    }
    struct stat st;
    EXPECT_EQ(lstat(PolicyFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a directory is left where it is";
    EXPECT_EQ(Listed(vol()), expected);
    EXPECT_EQ(Subvolumes(vol()), expected);
}

// --reset replaces the whole policy, a damaged one too (after its copy), and a sound one
// without a copy.
TEST_F(RetentionTest, ResetReplacesTheWholePolicy) {
    SetPolicy("keep-last=1 keep-daily=4");
    // Unlike a plain setting, which merges, this drops keep-last and keep-daily although neither
    // is named.
    ToolRun r = Kavisnap("policy " + vol().name() + " --reset keep-weekly=3");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kavitest::ReadFile(PolicyFile()), "[policy]\nkeep-weekly=3\n");
    EXPECT_EQ(r.out.find("copy"), std::string::npos) << r.out;

    const std::string garbage = "[policy]\nkeep-weekly=3\n\xff\xfe\n";
    kavitest::WriteFile(PolicyFile(), garbage);
    // Without any key, --reset leaves the bare section head, which reads back as the empty policy.
    json j = KavisnapJson("policy " + vol().name() + " --reset");
    EXPECT_EQ(j["policy"], json::object()) << j.dump();
    EXPECT_EQ(kavitest::ReadFile(PolicyFile()), "[policy]\n");
    size_t copies = 0;
    for (const std::string &n : kavitest::ListDir(vol().snapDir()))
        if (n.rfind("@" + vol().name() + ".policy.damaged-", 0) == 0) {
            ++copies;
            EXPECT_EQ(kavitest::ReadFile(vol().snapDir() + "/" + n), garbage);
        }
    // One copy for the two resets so far: the sound file before was replaced without one.
    EXPECT_EQ(copies, 1u);
    EXPECT_TRUE(Listed(vol()).empty()) << "the copy is no snapshot";
    EXPECT_TRUE(kavitest::Log().Contains("damaged policy file")) << kavitest::Log().Dump();

    // Asking for --reset and --clear together is a usage error, status 2. A bad value is a refused
    // request, status 1. Neither touches the file.
    EXPECT_EQ(Kavisnap("policy " + vol().name() + " --reset --clear keep-last").status, 2);
    EXPECT_EQ(Kavisnap("policy " + vol().name() + " --reset keep-last=x").status, 1);
    EXPECT_EQ(kavitest::ReadFile(PolicyFile()), "[policy]\n") << "a bad key changes nothing";

    // A sparse giant is damaged too, but no copy of it is made: a person moves it away.
    ASSERT_EQ(truncate(PolicyFile().c_str(), 20 << 20), 0);
    // The file is now 20 MiB, far over the 64 KiB a policy may have, and the prune says so by its
    // size.
    ToolRun prune = Kavisnap("prune " + vol().name());
    EXPECT_EQ(prune.status, 1);
    EXPECT_NE(prune.out.find("larger than 64 KiB"), std::string::npos) << prune.out;
    // Replacing a damaged file depends on keeping its copy, so where no copy is made the reset
    // fails and the file stays.
    ToolRun big = Kavisnap("policy " + vol().name() + " --reset");
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.out.find("too large to keep a copy of"), std::string::npos) << big.out;
    struct stat st;
    ASSERT_EQ(stat(PolicyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 20 << 20) << "left as it was";
}

// The C API says the same: Set leaves a damaged file alone, Rewrite replaces it and names
// the copy; a timeline takes its snapshot and fails with the policy's sentence.
TEST_F(RetentionTest, RewriteAndTimelineThroughTheLibraryWithADamagedPolicy) {
    SetPolicy("keep-last=1");
    kavitest::WriteFile(PolicyFile(), "[policy]\nkeep-last=1\nnonsense\n");
    kavi::core::Hash set(KAVCSzHashAlloc(4));
    KAVCSzHashSetValue(set.address(), "keep-daily", "2");
    // The library's Set is stricter than the tool's setting of a key: on a damaged file it fails
    // and writes nothing, and replacing is left to Rewrite.
    EXPECT_EQ(KAVISnapPolicySet(vol().c_name(), set.get()), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_READ_FAILED);

    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult result(KAVCMResultAlloc());
    char name[64] = "";
    EXPECT_EQ(KAVISnapPolicyTimeline(vol().c_name(), time(nullptr), "UTC", 0, name, sizeof(name),
                                     plan.get(), result.address()),
              -1);
    EXPECT_EQ(KAVCErrGet(), ERR_READ_FAILED);
    // rfind with position 0 tests for a prefix: the sentence has to begin with the fact that
    // nothing was pruned.
    EXPECT_EQ(std::string(KAVISnapPolicyErrText()).rfind("not pruned: policy file", 0), 0u)
        << KAVISnapPolicyErrText();
    // The call returned -1 and still filled in the name, so a caller must not read the failure as
    // "no snapshot was taken".
    EXPECT_EQ(Listed(vol()), (std::set<std::string>{name}));
    // Without a readable policy there is nothing to plan from, so the plan is empty rather than a
    // list of keeps.
    EXPECT_EQ(KAVISnapPolicyPlanCount(plan.get()), 0);
    // Names are good to the second, so the second run has to start in a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    json j = KavisnapJson("timeline " + vol().name(), 1);
    // In JSON the snapshot's name and the error stand side by side, next to an empty plan, so a
    // script can tell a failed prune from a failed snapshot.
    EXPECT_TRUE(j["snapshot"].is_string()) << j.dump();
    EXPECT_EQ(j["plan"], json::array());
    EXPECT_EQ(j["error"]["code"]["name"], "ERR_READ_FAILED") << j.dump();
    EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("not pruned: policy file", 0), 0u);
    EXPECT_EQ(Listed(vol()).size(), 2u);

    char copy[4096] = "x";
    // Rewrite returns 1 when it replaced a damaged file and wrote the path of the copy to the
    // buffer, and 0 when there was nothing to copy.
    EXPECT_EQ(KAVISnapPolicyRewrite(vol().c_name(), set.get(), 0, copy, sizeof(copy)), 1);
    EXPECT_EQ(kavitest::ReadFile(copy), "[policy]\nkeep-last=1\nnonsense\n");
    EXPECT_EQ(kavitest::ReadFile(PolicyFile()), "[policy]\nkeep-daily=2\n");
    // The buffer still holds the path from the call before, so the check below shows that the call
    // empties it.
    EXPECT_EQ(KAVISnapPolicyRewrite(vol().c_name(), set.get(), 0, copy, sizeof(copy)), 0);
    EXPECT_STREQ(copy, "") << "a sound file is not copied";
    EXPECT_EQ(KAVISnapPolicyRewrite(vol().c_name(), nullptr, 0x8, nullptr, 0), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
}

TEST_F(RetentionTest, PruneExplainsADryRunThenDeletesExactlyThePlan) {
    const time_t base = NoonToday();
    // With keep-daily=3 and one snapshot a day, days[5], days[4] and days[3] are kept by the rule.
    // days[0] is kept by its hold, days[1] and days[2] go, and the manual one is not in the plan
    // at all.
    const std::vector<std::string> days = FabricateDays(6, base);  // oldest first
    const std::string manual = Fabricate(base - 10 * 86400, false);
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(vol().c_name(), days[0].c_str(), "backup"), 1);
    SetPolicy("keep-daily=3");

    // The zone is fixed so that the snapshots fall on the same days whatever zone the machine is
    // in.
    json dry = KavisnapJson("prune " + vol().name() + " --dry-run --time-zone UTC");
    ASSERT_EQ(dry["plan"].size(), 6u) << dry.dump();
    EXPECT_EQ(dry["dry_run"], true);
    // Collects the names the dry run announces; the real run further down has to remove these and
    // no others.
    std::set<std::string> planned;
    for (size_t i = 0; i < 6; ++i) {
        const json &e = dry["plan"][i];
        EXPECT_EQ(e["name"], days[5 - i]) << "newest first";
        // Only a deletion that was carried out has a result, so a dry run has none on any entry.
        EXPECT_FALSE(e.contains("result"));
        if (e["action"] == "delete") planned.insert(e["name"]);
    }
    EXPECT_EQ(dry["plan"][0]["reasons"][0], "newest");
    EXPECT_EQ(dry["plan"][5]["action"], "keep");
    EXPECT_EQ(dry["plan"][5]["reasons"], json({"held by backup"}));
    EXPECT_EQ(planned, (std::set<std::string>{days[1], days[2]}));
    // Six planned snapshots and the manual one.
    EXPECT_EQ(Listed(vol()).size(), 7u) << "a dry run deletes nothing";

    json run = KavisnapJson("prune " + vol().name() + " --time-zone UTC");
    for (const json &e : run["plan"]) {
        if (e["action"] == "delete") {
            // After the real run a deleted entry carries the code of its own deletion; a kept
            // entry still has no result field.
            EXPECT_EQ(e["result"], json({{"name", "OK"}, {"number", 0}}));
        } else {
            EXPECT_FALSE(e.contains("result"));
        }
    }
    const std::set<std::string> left{days[0], days[3], days[4], days[5], manual};
    EXPECT_EQ(Listed(vol()), left);
    EXPECT_EQ(Subvolumes(vol()), left);
    // Pruning again deletes nothing more.
    const json again = KavisnapJson("prune " + vol().name() + " --time-zone UTC");
    // The days that are left are the three that count and the held one, so the same policy finds
    // nothing further to delete.
    for (const json &e : again["plan"]) EXPECT_EQ(e["action"], "keep") << e.dump();

    ToolRun text = Kavisnap("prune " + vol().name() + " --dry-run --time-zone UTC");
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find(days[0] + "  keep    held by backup"), std::string::npos) << text.out;
}

TEST_F(RetentionTest, AHoldPlacedAfterADryRunKeepsTheSnapshotWithItsHolderNamed) {
    const time_t base = NoonToday();
    const std::vector<std::string> days = FabricateDays(3, base);
    SetPolicy("keep-last=1");
    kavi::core::List reasons(KAVCSzListAlloc(4));
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult result(KAVCMResultAlloc());
    // The same plan object goes to the dry run and then to the real prune. It has to be refilled
    // by the second call and not added to, which the count of 3 below confirms.
    ASSERT_EQ(KAVISnapPolicyPrune(vol().c_name(), time(nullptr), "UTC", KAVI_SNAP_POLICY_DRY_RUN,
                                  plan.get(), result.address()),
              0);
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(vol().c_name(), days[0].c_str(), "late"), 1);
    // The real prune sees the hold in its listing; the plan keeps it with the holder named.
    ASSERT_EQ(
        KAVISnapPolicyPrune(vol().c_name(), time(nullptr), "UTC", 0, plan.get(), result.address()),
        0);
    ASSERT_EQ(KAVISnapPolicyPlanCount(plan.get()), 3);
    int action = -1;
    // Index 2 is the oldest, days[0]. The name and the time are not wanted, and null is passed for
    // them.
    ASSERT_EQ(KAVISnapPolicyPlanEntry(plan.get(), 2, nullptr, nullptr, &action, reasons.address()),
              0);
    EXPECT_EQ(action, KAVI_SNAP_POLICY_KEEP);
    EXPECT_EQ(kavi::core::Items(reasons.get()), std::vector<std::string>{"held by late"});
    // keep-last=1 keeps days[2], the late hold keeps days[0], so only days[1] is deleted.
    EXPECT_EQ(Listed(vol()), (std::set<std::string>{days[0], days[2]}));
}

// A removal that fails: each planned item carries the deletion's own code and the call fails;
// the snapshots stay listed with their subvolumes.
TEST_F(RetentionTest, AFailedRemovalIsReportedPerSnapshot) {
    const std::vector<std::string> days = FabricateDays(3, NoonToday());
    SetPolicy("keep-last=1");
    // Both ways of removing a subvolume have to fail for this test: the btrfs command, replaced
    // here by a script that exits with 1, and the library's own calls, made to fail by the two
    // faults below.
    kavitest::WriteFile("/sbin/btrfs", "#!/bin/sh\nexit 1\n", 0755);
    fault::Scope faults;
    fault::Arm("KAVIBtrfsDeleteSubVol", 1, -1, EPERM, ERR_BTRFS_FAILED, 0);
    fault::Arm("KAVIBtrfsSubvolReadOnlySet", 1, -1, EPERM, ERR_BTRFS_FAILED, 0);
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult result(KAVCMResultAlloc());
    EXPECT_EQ(
        KAVISnapPolicyPrune(vol().c_name(), time(nullptr), "UTC", 0, plan.get(), result.address()),
        -1);
    // The faults end here, so that the listings and checks below run undisturbed.
    fault::DisarmAll();
    ASSERT_EQ(KAVISnapPolicyPlanCount(plan.get()), 3);
    // The result holds one code for each entry of the plan at the same index, kept ones included,
    // so the two can be read side by side.
    ASSERT_EQ(KAVCMResultGetCount(result.get()), 3);
    for (int i = 0; i < 3; ++i) {
        int action = -1, code = -1;
        KAVISnapPolicyPlanEntry(plan.get(), i, nullptr, nullptr, &action, nullptr);
        ASSERT_EQ(KAVCMResultGetCoreErrorByIndex(result.get(), i, &code), 0);
        if (action == KAVI_SNAP_POLICY_KEEP) {
            EXPECT_EQ(code, 0);
        } else {
            // The failure of one deletion is reported at its own entry and does not cut the list
            // short: both planned snapshots carry a code.
            EXPECT_NE(code, 0) << i;
        }
    }
    EXPECT_NE(std::string(KAVISnapPolicyErrText()).find("not every planned snapshot"),
              std::string::npos);
    const std::set<std::string> all(days.begin(), days.end());
    // A failed deletion must not leave a snapshot without its record, so the records are still
    // there along with the subvolumes.
    EXPECT_EQ(Listed(vol()), all);
    EXPECT_EQ(Subvolumes(vol()), all);
}

TEST_F(RetentionTest, TimelineRunRepeatedlyEndsWithExactlyThePolicysSet) {
    const time_t base = NoonToday();
    // keep-daily counts days that have snapshots. days[4] is therefore the second day after
    // today's, and a day without snapshots in between uses up no count.
    const std::vector<std::string> days = FabricateDays(5, base);
    const std::string manual = Fabricate(base - 20 * 86400, false);
    SetPolicy("keep-last=2 keep-daily=2");
    std::vector<std::string> taken;
    // The first run deletes days[0] to days[3]. The second and third add their snapshots, and
    // taken[0] stays through them: first as one of the last two, then as the oldest of its day.
    for (int i = 0; i < 3; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        json j = KavisnapJson("timeline " + vol().name() + " --time-zone UTC");
        ASSERT_TRUE(j["snapshot"].is_string()) << j.dump();
        taken.push_back(j["snapshot"]);
        // The snapshot just taken is part of the plan made after it, at the head, where it is kept
        // as the newest.
        EXPECT_EQ(j["plan"][0]["name"], taken.back());
        EXPECT_EQ(j["plan"][0]["reasons"][0], "newest");
    }
    char cleanup[64] = "";
    ASSERT_EQ(KAVIVolumeSnapAttrGet(vol().c_name(), taken[0].c_str(), "cleanup", cleanup,
                                    sizeof(cleanup)),
              0);
    // The run marks its own snapshot as a candidate. Without that mark later runs would not see
    // it, and timeline snapshots would pile up.
    EXPECT_STREQ(cleanup, "timeline");
    // keep-last 2: the two newest; keep-daily 2: the first of today and yesterday's.
    const std::set<std::string> expected{taken[0], taken[1], taken[2], days[4], manual};
    EXPECT_EQ(Listed(vol()), expected);
    EXPECT_EQ(Subvolumes(vol()), expected);
}

TEST_F(RetentionTest, TimelineAtTheMaximumPrunesFirst) {
    // The volume starts out full: the maximum is 4 and four snapshots exist, so taking first and
    // pruning afterwards would be refused.
    kavitest::WriteFile("/etc.defaults/kaviinfo.conf", "max_snapshots_per_volume=4\n");
    const std::vector<std::string> days = FabricateDays(4, NoonToday());
    SetPolicy("keep-last=2");
    json j = KavisnapJson("timeline " + vol().name() + " --time-zone UTC");
    ASSERT_TRUE(j["snapshot"].is_string()) << j.dump();
    // keep-last=2 counts the new snapshot, so only the newest of the old ones stays with it.
    EXPECT_EQ(Listed(vol()), (std::set<std::string>{days[3], j["snapshot"]}));

    // A policy that frees nothing: a clean refusal, nothing deleted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    SetPolicy("--clear keep-last");
    // Two old snapshots bring the volume from two back to its maximum of four. With keep-last
    // cleared the policy is empty and keeps them all, so no room can be made.
    Fabricate(NoonToday() - 30 * 86400);
    Fabricate(NoonToday() - 31 * 86400);
    const std::set<std::string> before = Listed(vol());
    ToolRun r = Kavisnap("timeline " + vol().name());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("maximum of 4"), std::string::npos) << r.out;
    EXPECT_EQ(Listed(vol()), before);
}

TEST_F(RetentionTest, TimelineFailsCleanlyWhenTheNameOfThisSecondIsTaken) {
    const std::vector<std::string> days = FabricateDays(3, NoonToday());
    SetPolicy("keep-last=1");
    // Records for the next seconds, as a creation racing this one would have left them.
    const time_t now = time(nullptr);
    // Four seconds in a row are taken, because the tool may start in a later second than the one
    // read here. The records have no subvolume, and no cleanup attribute either.
    for (time_t t = now; t < now + 4; ++t) {
        kavi::core::Hash attrs(KAVCSzHashAlloc(4));
        KAVCSzHashSetValue(attrs.address(), "desc", "other");
        ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), NameOf(t).c_str(), attrs.get()), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    ToolRun r = Kavisnap("timeline " + vol().name());
    // A run that waited for a free name would get one only after the taken seconds had passed, so
    // ending within two seconds shows that it gave up at the first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no retry";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("exists already"), std::string::npos) << r.out;
    // keep-last=1 would have deleted days[0] and days[1], so their presence shows that a run
    // without its snapshot does not prune.
    for (const std::string &d : days) EXPECT_TRUE(Listed(vol()).count(d)) << "nothing deleted";
}

TEST_F(RetentionTest, TimelineSkipsAVolumeThatDidNotChange) {
    // With no earlier snapshot to compare against, the first run takes one in spite of the option.
    json first = KavisnapJson("timeline " + vol().name() + " --skip-unchanged");
    ASSERT_TRUE(first["snapshot"].is_string()) << first.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    json second = KavisnapJson("timeline " + vol().name() + " --skip-unchanged");
    // Skipping is a success with status 0: the snapshot is null and the flag says why.
    EXPECT_EQ(second["skipped"], true) << second.dump();
    EXPECT_TRUE(second["snapshot"].is_null());
    kavitest::WriteFile(vol().root() + "/changed", "new data\n");
    ASSERT_EQ(kavitest::Shell("sync"), 0);
    // No wait is needed before this run, because the skipped one used up no name and the first
    // snapshot is already more than a second old.
    json third = KavisnapJson("timeline " + vol().name() + " --skip-unchanged");
    EXPECT_TRUE(third["snapshot"].is_string()) << third.dump();
    EXPECT_EQ(Listed(vol()).size(), 2u);
}

// A write of the last seconds is not committed yet (btrfs commits about every 30 s), so the
// root's generation has not moved; the comparison runs after a sync of the volume.
TEST_F(RetentionTest, SkipUnchangedSeesAWriteNotYetCommitted) {
    json first = KavisnapJson("timeline " + vol().name() + " --skip-unchanged");
    ASSERT_TRUE(first["snapshot"].is_string()) << first.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Written without a sync afterwards, so the data may still be only in memory when the next run
    // compares.
    ASSERT_EQ(kavitest::Shell("echo edit > " + vol().root() + "/f"), 0);
    json second = KavisnapJson("timeline " + vol().name() + " --skip-unchanged");
    EXPECT_TRUE(second["snapshot"].is_string()) << "the edit is a change: " << second.dump();
    EXPECT_EQ(second["skipped"], false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The second run synced the volume itself. If that or the snapshot it took counted as a
    // change, each run would give the next one a reason and nothing would ever be skipped.
    json third = KavisnapJson("timeline " + vol().name() + " --skip-unchanged");
    EXPECT_EQ(third["skipped"], true) << "the sync itself is no change: " << third.dump();
    EXPECT_EQ(Listed(vol()).size(), 2u);

    // What the sync costs on a volume with nothing to commit, and after a small write.
    kavi::core::Fd fd(open(vol().root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::vector<double> idle, written;
    // An odd number of rounds gives a true middle value: of 21 sorted times it is the one at index
    // 10.
    for (int i = 0; i < 21; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // There is nothing to commit here, since the round before ended with a sync after its
        // write.
        ASSERT_EQ(syncfs(fd.get()), 0);
        idle.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        kavitest::WriteFile(vol().root() + "/f", std::to_string(i) + "\n");
        t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(syncfs(fd.get()), 0);
        written.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(idle.begin(), idle.end());
    std::sort(written.begin(), written.end());
    // The times are in milliseconds; multiplied by 1000 they are recorded as whole microseconds,
    // so that a short sync does not round down to 0.
    RecordProperty("syncfs_idle_median_us", static_cast<int>(idle[10] * 1000));
    RecordProperty("syncfs_after_write_median_us", static_cast<int>(written[10] * 1000));
    // The median is compared and not the slowest time, so a single disturbed round does not fail
    // the test. The time after a write is recorded only, as it depends on the disk.
    EXPECT_LT(idle[10], 50.0) << "a sync with nothing to commit stays cheap";
}

// Snapshots newer than the plan's moment are kept, "in the future": the case as reported
// (keep-daily=2, now 12:00, snapshots at 11:00, 13:00 and 14:00), a prune as of a past
// moment, and snapshots a clock stepped back finds after its present.
TEST_F(RetentionTest, SnapshotsAfterThePlansMomentAreKept) {
    // Days back from the present, so all three snapshots lie in the real past and are "in the
    // future" only for the moment given with --now.
    const time_t noon = NoonToday() - 5 * 86400;
    const std::vector<std::string> day = {Fabricate(noon - 3600), Fabricate(noon + 3600),
                                          Fabricate(noon + 7200)};
    SetPolicy("keep-daily=2");
    json plan = KavisnapJson("prune " + vol().name() + " --now @" + std::to_string(noon) +
                             " --time-zone UTC");
    ASSERT_EQ(plan["plan"].size(), 3u) << plan.dump();
    char label[32];
    struct tm tm;
    // The label is computed from the plan's moment, because the day changes with the date the test
    // runs on.
    gmtime_r(&noon, &tm);
    strftime(label, sizeof(label), "daily %Y-%m-%d", &tm);
    EXPECT_EQ(plan["plan"][0]["reasons"], json({"in the future"}));
    EXPECT_EQ(plan["plan"][1]["reasons"], json({"in the future"}));
    // The snapshot of 11:00 is the newest the rules see and also the first of its day, so it has
    // both reasons; the two later ones use up none of the daily count.
    EXPECT_EQ(plan["plan"][2]["reasons"], json({"newest", label}));
    EXPECT_EQ(Listed(vol()), std::set<std::string>(day.begin(), day.end())) << "nothing deleted";

    // As of a moment days back, with min-age: only what that moment would have deleted goes.
    SetPolicy("--reset keep-last=1 min-age=1d");
    // At this moment the snapshots nine and two days older are past min-age and not the last one,
    // so they go. The one six hours old stays as the newest, and the three made earlier in the
    // test lie after the moment and stay too.
    const time_t back = noon - 10 * 86400;
    Fabricate(back - 9 * 86400);
    Fabricate(back - 2 * 86400);
    const std::string young = Fabricate(back - 6 * 3600);
    ToolRun r =
        Kavisnap("prune " + vol().name() + " --now @" + std::to_string(back) + " --time-zone UTC");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(day[2] + "  keep    in the future"), std::string::npos) << r.out;
    std::set<std::string> left(day.begin(), day.end());
    left.insert(young);
    EXPECT_EQ(Listed(vol()), left);
    EXPECT_EQ(Subvolumes(vol()), left);

    // A clock stepped back: snapshots after the present stay, and a timeline run still takes
    // its own and plans the rest as of its moment.
    const time_t present = time(nullptr);
    // One and two hours ahead of the real clock, as snapshots look after the clock was set back.
    const std::string ahead1 = Fabricate(present + 3600), ahead2 = Fabricate(present + 7200);
    json t = KavisnapJson("timeline " + vol().name() + " --time-zone UTC");
    ASSERT_TRUE(t["snapshot"].is_string()) << t.dump();
    for (const json &e : t["plan"]) {
        if (e["name"] == ahead1 || e["name"] == ahead2) {
            EXPECT_EQ(e["reasons"], json({"in the future"})) << e.dump();
        }
        // The new snapshot is the newest of those not after the moment, although two later ones
        // stand above it in the plan.
        if (e["name"] == t["snapshot"]) {
            EXPECT_EQ(e["reasons"][0], "newest") << "never in its own future: " << e.dump();
        }
    }
    // By now the older snapshots are past their one day of min-age, and keep-last=1 goes to the
    // new one, so only it and the two ahead remain.
    EXPECT_EQ(Listed(vol()), (std::set<std::string>{ahead1, ahead2, t["snapshot"]}));
}

// --now is a moment from 1970 to 9999: everything else is a usage error that plans nothing,
// and the library refuses such a moment from any caller.
TEST_F(RetentionTest, MomentsOutOfRangeAreRefused) {
    const std::vector<std::string> days = FabricateDays(3, NoonToday());
    // At the present the snapshots are younger than 30 days and nothing would go. At a moment far
    // ahead they would be old enough, so a bad moment that was accepted would show deletions.
    SetPolicy("keep-last=1 min-age=30d");
    for (const char *now :
         {"@-9223372036854775808", "@9223372036854775807", "@253402300800", "@-1", "@", "@1e9",
          "@ 5", "10000-01-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-20T14:00:00",
          "2026-12-20T14:00:00Z+", "2026-12-20 14:00:00Z", "yesterday"}) {
        // Quoted for the shell, since two of the moments contain a space and would otherwise
        // arrive as two arguments.
        ToolRun r = Kavisnap("prune " + vol().name() + " --now '" + now + "'");
        // Status 2 marks the command line itself as wrong. The numbers tried include the first
        // second after the range, 253402300800, which is the start of the year 10000, and the last
        // before it, -1.
        EXPECT_EQ(r.status, 2) << now << ": " << r.out;
        EXPECT_NE(r.out.find("--now takes a moment from 1970-01-01T00:00:00Z to "
                             "9999-12-31T23:59:59Z"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("delete"), std::string::npos) << r.out;
    }
    // Both ends of the range are valid, as a count of seconds and as a date. The dry run keeps the
    // far end from deleting, where each snapshot is older than min-age.
    for (const char *now : {"@0", "@253402300799", "9999-12-31T23:59:59Z", "1970-01-01T00:00:00Z"})
        EXPECT_EQ(Kavisnap("prune " + vol().name() + " --dry-run --now " + now).status, 0) << now;
    std::unique_ptr<KAVISnapPolicyPlan, void (*)(KAVISnapPolicyPlan *)> plan(
        KAVISnapPolicyPlanAlloc(), KAVISnapPolicyPlanFree);
    kavi::core::MResult result(KAVCMResultAlloc());
    // The library is called directly with the extremes of the type, since the tool's own check
    // would stop them first. Subtracting a snapshot's time from such a moment could overflow.
    EXPECT_EQ(
        KAVISnapPolicyPrune(vol().c_name(), INT64_MIN, "UTC", 0, plan.get(), result.address()), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    char name[64] = "";
    EXPECT_EQ(KAVISnapPolicyTimeline(vol().c_name(), INT64_MAX, "UTC", 0, name, sizeof(name),
                                     plan.get(), result.address()),
              -1);
    EXPECT_STREQ(name, "") << "a refused moment takes no snapshot either";
    EXPECT_EQ(Listed(vol()), std::set<std::string>(days.begin(), days.end()));
}

// At the maximum with a policy that frees nothing, or one that cannot be read, no snapshot is
// taken and the plan shows none that was not taken.
TEST_F(RetentionTest, AtTheMaximumAPlanNeverShowsASnapshotNotTaken) {
    kavitest::WriteFile("/etc.defaults/kaviinfo.conf", "max_snapshots_per_volume=3\n");
    FabricateDays(3, NoonToday());
    // There is one snapshot a day on three days, so keep-daily=5 keeps them all and a full volume
    // stays full.
    SetPolicy("keep-daily=5");
    const std::set<std::string> before = Listed(vol());
    json j = KavisnapJson("timeline " + vol().name() + " --time-zone UTC", 1);
    EXPECT_TRUE(j["snapshot"].is_null()) << j.dump();
    ASSERT_EQ(j["plan"].size(), 3u) << j.dump();
    // The plan made before the refusal counts with a snapshot still to come, but the one reported
    // has only names that exist.
    for (const json &e : j["plan"]) EXPECT_TRUE(before.count(e["name"])) << e.dump();
    EXPECT_NE(j["error"]["message"].get<std::string>().find("holds its maximum of 3"),
              std::string::npos)
        << j.dump();
    ToolRun text = Kavisnap("timeline " + vol().name() + " --time-zone UTC");
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out.find("taken"), std::string::npos) << text.out;
    size_t lines = 0;
    // Adds one for each existing snapshot that has its own line with the word keep, so three lines
    // are found whatever their order.
    for (const std::string &n : before) lines += text.out.find(n + "  keep") != std::string::npos;
    EXPECT_EQ(lines, 3u) << text.out;
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 4) << "3 plan lines, 1 error";

    kavitest::WriteFile(PolicyFile(), "[policy]\nkeep-daily=five\n");
    // At the maximum the damaged policy stops the snapshot as well: room would have to be made
    // first, and nothing is deleted without a readable policy. Below the maximum the snapshot
    // would have been taken.
    ToolRun damaged = Kavisnap("timeline " + vol().name());
    EXPECT_EQ(damaged.status, 1) << damaged.out;
    EXPECT_NE(damaged.out.find("holds its maximum of 3 snapshots and nothing is pruned without "
                               "its policy: policy file " +
                               PolicyFile() + " is damaged: line 2"),
              std::string::npos)
        << damaged.out;
    EXPECT_EQ(Listed(vol()), before);
}

// A line the platform does not read as the maximum ("KEY = VALUE") is named wherever the
// maximum is: `limit`, a creation refused at the limit, and a timeline refused at it.
TEST_F(RetentionTest, AMaximumLineThatIsNotReadIsNamed) {
    // The first line is read and sets 2. The second has spaces around its '=' and is passed over,
    // so the maximum is 2 and not 300, which its writer would hardly guess without being told.
    kavitest::WriteFile("/etc.defaults/kaviinfo.conf",
                        "max_snapshots_per_volume=2\nmax_snapshots_per_volume = 300\n");
    ToolRun limit = Kavisnap("limit");
    EXPECT_EQ(limit.status, 0) << limit.out;
    EXPECT_NE(limit.out.find("2\n"), std::string::npos) << limit.out;
    EXPECT_NE(limit.out.find("line 2: 'max_snapshots_per_volume = 300'"), std::string::npos)
        << limit.out;
    EXPECT_NE(limit.out.find("no space around '='"), std::string::npos) << limit.out;
    json lj = KavisnapJson("limit");
    EXPECT_EQ(lj["max_snapshots_per_volume"], 2);
    EXPECT_EQ(lj["unread_lines"], json({"line 2: 'max_snapshots_per_volume = 300'"}));

    // Two creations fill the volume up to 2, in different seconds so that their names differ.
    ASSERT_EQ(Kavisnap("create " + vol().name()).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(Kavisnap("create " + vol().name()).status, 0);
    // The refusal gives the maximum in force together with the line that was not read, since that
    // line is likely what the reader believed to be in force.
    ToolRun create = Kavisnap("create " + vol().name());
    EXPECT_EQ(create.status, 1) << create.out;
    EXPECT_NE(create.out.find("the maximum is 2"), std::string::npos) << create.out;
    EXPECT_NE(create.out.find("line 2: 'max_snapshots_per_volume = 300'"), std::string::npos)
        << create.out;
    ToolRun timeline = Kavisnap("timeline " + vol().name());
    EXPECT_EQ(timeline.status, 1) << timeline.out;
    EXPECT_NE(timeline.out.find("line 2: 'max_snapshots_per_volume = 300'"), std::string::npos)
        << timeline.out;

    kavitest::WriteFile("/etc.defaults/kaviinfo.conf", "max_snapshots_per_volume=2\n");
    limit = Kavisnap("limit");
    // The whole output is compared, so a note of any kind beside the number would fail.
    EXPECT_EQ(limit.out, "2\n") << "nothing to say when every line is read";
}

// A prune racing with creations and attribute writes: nothing of theirs is lost and only the
// snapshots of the plan are deleted.
TEST_F(RetentionTest, PruneRacingCreationsAndAttributeWritesLosesNothing) {
    const std::vector<std::string> days = FabricateDays(30, NoonToday());
    // The newest fabricated snapshot is what keep-last=1 keeps. It also takes the attribute
    // writes, so the prune rewrites the records of others while this one is changing.
    const std::string kept = days.back();
    SetPolicy("keep-last=1");
    std::atomic<bool> stop{false};
    std::vector<std::string> created;
    std::thread creator([&] {
        while (!stop) {
            char name[64] = "";
            // Only creations that succeeded are noted. They are made without attributes, so they
            // are no candidates and do not push the kept one out of its place as the newest.
            if (KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), nullptr) == 0)
                created.push_back(name);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::atomic<int> writes{0};
    std::thread writer([&] {
        // The loop notes the number of the last write that succeeded, and the attribute has to
        // hold exactly that number in the end. An older one would mean that a rewrite of the
        // records had undone a later change.
        for (int i = 0; !stop; ++i) {
            if (KAVIVolumeSnapAttrSet(vol().c_name(), kept.c_str(), "note",
                                      std::to_string(i).c_str()) == 0)
                writes = i;
            // A writer that takes the lock again at once starves the polling readers.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string out;
    // Gives both threads time to be in full swing before the prune starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int status = kavitest::Shell(
        std::string(KAVISNAP_PATH) + " prune --json " + vol().name() + " --time-zone UTC", &out);
    // Creations go on for a while after the prune, so that names of several seconds are reached
    // and the check for at least two holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    stop = true;
    // The list of created names has no lock, so it may be read only after its thread has ended.
    creator.join();
    writer.join();
    ASSERT_EQ(status, 0) << out;
    json plan = json::parse(out);
    std::set<std::string> deleted;
    for (const json &e : plan["plan"])
        if (e["action"] == "delete") deleted.insert(e["name"]);
    // Thirty fabricated snapshots less the kept one. More would mean that a created snapshot had
    // got into the plan.
    EXPECT_EQ(deleted.size(), 29u);
    EXPECT_GE(created.size(), 2u);
    std::set<std::string> expected{kept};
    expected.insert(created.begin(), created.end());
    EXPECT_EQ(Listed(vol()), expected);
    EXPECT_EQ(Subvolumes(vol()), expected);
    char note[32] = "";
    ASSERT_EQ(KAVIVolumeSnapAttrGet(vol().c_name(), kept.c_str(), "note", note, sizeof(note)), 0);
    EXPECT_EQ(std::string(note), std::to_string(writes.load()));
    for (const std::string &c : created) {
        char take[256] = "";
        // Reading an attribute of each new record shows that the records written during the race
        // are whole and not merely listed.
        EXPECT_EQ(KAVIVolumeSnapAttrGet(vol().c_name(), c.c_str(), "take-by", take, sizeof(take)),
                  0)
            << c;
    }
}

// A killed prune's btrfs command is not killed with it: it may still be destroying subvolumes.
// The sandbox has a process namespace of its own, so waiting until no btrfs process is left
// makes what the kill left stable before it is looked at.
void WaitForNoBtrfsCommand() {
    // Looks up to 500 times with 10 ms between, so it waits about five seconds at most and then
    // returns in any case.
    for (int i = 0; i < 500; ++i) {
        bool running = false;
        if (DIR *d = opendir("/proc")) {
            while (struct dirent *e = readdir(d)) {
                // Entries of /proc that are no processes have no comm file, and a process may end
                // between the listing and the opening. In both cases the stream does not open and
                // the entry is passed over.
                std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
                std::string name;
                if (comm && std::getline(comm, name) && name == "btrfs") running = true;
            }
            closedir(d);
        }
        if (!running) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A prune killed at random moments: every snapshot left is listed with its record, except the
// planned ones the deletion had already unrecorded when it died (the batch deletion removes
// records before subvolumes); no snapshot outside the plan is touched.
TEST_F(RetentionTest, PruneKilledWithSigkillLeavesEveryRemainingSnapshotListedAndRecorded) {
    std::vector<std::string> all = FabricateDays(60, NoonToday());
    const std::string manual = Fabricate(NoonToday() - 100 * 86400, false);
    SetPolicy("keep-last=5");
    // The names are oldest first, so the last five are the ones that keep-last=5 keeps.
    const std::set<std::string> keep(all.end() - 5, all.end());
    int unrecorded = 0;
    for (int round = 0; round < 6; ++round) {
        // The tool is started directly and not through a shell, so that the process id belongs to
        // the prune itself and the kill hits it.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(KAVISNAP_PATH, KAVISNAP_PATH, "prune", vol().c_name(), "--time-zone", "UTC",
                  static_cast<char *>(nullptr));
            // Reached only if the tool could not be started. _exit leaves at once, so the child
            // does not run the test program's own exit handlers.
            _exit(127);
        }
        // The delay grows from 2 ms in the first round to 9.5 ms in the sixth, so the kills land
        // at different stages of the work.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + round * 1500));
        kill(pid, SIGKILL);
        int status = 0;
        // Reaps the child whether the kill hit it or it had already finished; both are fine for
        // the checks below.
        waitpid(pid, &status, 0);
        WaitForNoBtrfsCommand();
        const std::set<std::string> listed = Listed(vol());
        const std::set<std::string> subvols = Subvolumes(vol());
        for (const std::string &k : keep) EXPECT_TRUE(listed.count(k)) << k;
        EXPECT_TRUE(listed.count(manual));
        for (const std::string &name : listed) {
            // The first direction: a name that is listed must have its subvolume and a record that
            // can still be read, since records are removed before subvolumes.
            EXPECT_TRUE(subvols.count(name)) << name << " listed without its subvolume";
            char desc[64] = "";
            EXPECT_EQ(
                KAVIVolumeSnapAttrGet(vol().c_name(), name.c_str(), "desc", desc, sizeof(desc)), 0)
                << name;
            EXPECT_STREQ(desc, "fabricated");
        }
        for (const std::string &name : subvols) {
            if (listed.count(name)) continue;
            // The other direction: a subvolume without a record is accepted only if it was planned
            // for deletion. A kept or manual one here would have lost its record to the kill.
            EXPECT_FALSE(keep.count(name) || name == manual) << name << " lost its record";
            ++unrecorded;
            // The leftover is no longer listed, so a later prune would not plan it. It is removed
            // here so that the comparison of the directory at the end can be exact.
            ASSERT_EQ(KAVIVolumeSnapDeleteSubVol((vol().snapDir() + "/" + name).c_str()), 0);
        }
    }
    // Whatever the kills left, a full run ends with exactly the policy's set.
    ToolRun r = Kavisnap("prune " + vol().name() + " --time-zone UTC");
    EXPECT_EQ(r.status, 0) << r.out;
    std::set<std::string> expected = keep;
    expected.insert(manual);
    EXPECT_EQ(Listed(vol()), expected);
    EXPECT_EQ(Subvolumes(vol()), expected);
    // How many leftovers there were depends on timing, so the number is recorded and not checked.
    RecordProperty("unrecorded_after_kills", unrecorded);
}

}  // namespace
