// SPDX-License-Identifier: LGPL-2.1-or-later
// What the audit says about damage the library itself does not report: removals the btrfs
// tool failed (the subvolume parked in @deleted_subvol, the snapshot reported deleted),
// said by the deletion, the audit and the event log and tried again by the repair and the
// prune; a metadata file with lines no reader can use or sections no reader sees, which the
// repair rewrites only after it has kept a copy; a policy file that cannot be read.
#include <fault.h>
#include <fcntl.h>
#include <grp.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavitest_util.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <kavicore.hpp>
#include <map>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using kavitest::ListDir;
using kavitest::ReadFile;

std::string Tool(const std::string &args, int *status = nullptr) {
    std::string out;
    const int rc = kavitest::Shell(std::string(KAVISNAP_PATH) + " " + args, &out);
    if (status) *status = rc;
    return out;
}

// name -> kind of the audit's findings whose kind begins with `prefix`.
std::map<std::string, std::string> Findings(const std::string &vol, const std::string &prefix,
                                            int flags = 0, std::vector<int> *codes = nullptr) {
    kavi::core::List names(KAVCSzListAlloc(4));
    kavi::core::Hash kinds(KAVCSzHashAlloc(4));
    kavi::core::Hash notes(KAVCSzHashAlloc(4));
    kavi::core::MResult results(KAVCMResultAlloc());
    KAVISnapCheckVolume(vol.c_str(), flags, names.address(), kinds.address(), notes.address(),
                        results.address());
    std::map<std::string, std::string> out;
    const std::vector<std::string> order = kavi::core::Items(names.get());
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string kind = KAVCSzHashGetValue(kinds.get(), order[i].c_str());
        if (kind.rfind(prefix, 0) != 0) continue;
        out[order[i]] = kind;
        int code = -1;
        KAVCMResultGetCoreErrorByIndex(results.get(), static_cast<int>(i), &code);
        if (codes) codes->push_back(code);
    }
    return out;
}

class AuditDamageTest : public kavitest::SandboxTest {
  protected:
    std::string Take(const char *cleanup = nullptr) {
        kavi::core::Hash attrs(KAVCSzHashAlloc(4));
        if (cleanup) KAVCSzHashSetValue(attrs.address(), "cleanup", cleanup);
        char name[64] = "";
        EXPECT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), attrs.address()), 0)
            << kavitest::Log().Dump();
        sleep(1);  // names are seconds
        return name;
    }
    std::string Parked() { return vol().root() + "/@deleted_subvol"; }
    void FailRemovals() { kavitest::WriteFile("/sbin/btrfs", "#!/bin/sh\nexit 1\n", 0755); }
};

// ---- Parked removals ----

TEST_F(AuditDamageTest, AParkedRemovalIsSaidReportedAndTriedAgain) {
    KAVI_REQUIRE_SANDBOX();
    kavitest::WriteFile(vol().root() + "/big", std::string(1 << 20, 'x'));
    const std::string a = Take(), b = Take();
    FailRemovals();
    const std::string v = vol().name();
    int status = -1;
    json del = json::parse(Tool("delete " + v + " " + a + " --json", &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(del["results"][0]["deleted"], true);
    EXPECT_EQ(del["results"][0]["removal_deferred"], true);
    const std::string parkedA = del["results"][0]["parked_at"];
    EXPECT_EQ(parkedA.rfind(Parked() + "/", 0), 0u) << parkedA;
    const std::string text = Tool("delete " + v + " " + b, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text.rfind(b + ": deleted (removal deferred: parked as " + Parked() + "/", 0), 0u)
        << text;
    ASSERT_EQ(ListDir(Parked()).size(), 2u);
    EXPECT_EQ(kavitest::Log().Count("removal is deferred: parked as"), 2u);
    json events = json::parse(Tool("events -n 4 --json"));
    size_t deferred = 0;
    for (const json &e : events["events"]) deferred += e["event"] == "0x13C80003";
    EXPECT_EQ(deferred, 2u) << events.dump();

    // The audit reports both with their size; a dry run and a plain audit do nothing.
    const std::string entryA = "@deleted_subvol/" + parkedA.substr(Parked().size() + 1);
    const std::string check = Tool("check " + v, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(check.find("parked subvolume (its removal was deferred): " + entryA + " ("),
              std::string::npos)
        << check;
    EXPECT_NE(check.find("bytes on disk"), std::string::npos) << check;
    json audit = json::parse(Tool("check " + v + " --json"));
    EXPECT_EQ(audit["findings"][0]["action"], "would remove the parked subvolume");
    EXPECT_EQ(audit["findings"][0]["done"], false);
    EXPECT_NE(Tool("check " + v + " --repair --dry-run").find("-> would remove the parked"),
              std::string::npos);
    EXPECT_EQ(ListDir(Parked()).size(), 2u);

    // A retry that fails is its own result; one that works frees the space and says so.
    std::vector<int> codes;
    {
        fault::Scope scope;
        fault::Arm("KAVIBtrfsDeleteSubVol", 1, -1, EBUSY, ERR_BTRFS_FAILED, 0);
        Findings(v, KAVI_AUDIT_PARKED_SUBVOL, KAVI_AUDIT_REPAIR, &codes);
    }
    EXPECT_EQ(codes, (std::vector<int>{ERR_BTRFS_FAILED, ERR_BTRFS_FAILED}));
    EXPECT_EQ(ListDir(Parked()).size(), 2u);
    const std::string repair = Tool("check " + v + " --repair", &status);
    EXPECT_EQ(status, 0) << repair;
    EXPECT_NE(repair.find(entryA + " ("), std::string::npos) << repair;
    EXPECT_NE(repair.find("-> parked subvolume removed"), std::string::npos) << repair;
    EXPECT_TRUE(ListDir(Parked()).empty());
    events = json::parse(Tool("events -n 2 --json"));
    EXPECT_EQ(events["events"][1]["event"], "0x13C80004") << events.dump();
    EXPECT_EQ(Tool("check " + v), v + ": consistent\n");
}

// A parking directory others may write is not one the library made: whatever stands in it
// may be anyone's, so nothing in it is reported as parked or removed.
TEST_F(AuditDamageTest, AnUntrustedParkingDirectoryIsReportedAndNothingInItTouched) {
    KAVI_REQUIRE_SANDBOX();
    Take();
    ASSERT_EQ(mkdir(Parked().c_str(), 0755), 0);
    ASSERT_EQ(KAVIBtrfsCreateSubVol((Parked() + "/Ab12Cd").c_str()), 0);
    kavitest::WriteFile(Parked() + "/Ab12Cd/mine", "someone's data");
    ASSERT_EQ(chmod(Parked().c_str(), 0777), 0);
    std::vector<int> codes;
    EXPECT_EQ(Findings(vol().name(), "", KAVI_AUDIT_REPAIR, &codes),
              (std::map<std::string, std::string>{{"@deleted_subvol", KAVI_AUDIT_UNKNOWN_ENTRY}}));
    EXPECT_EQ(codes, std::vector<int>{0});
    EXPECT_EQ(ReadFile(Parked() + "/Ab12Cd/mine"), "someone's data");
    EXPECT_NE(Tool("check " + vol().name()).find("@deleted_subvol (not trusted"),
              std::string::npos);
    // Nor does a deletion claim that a subvolume there is its parked one.
    FailRemovals();
    const std::string b = Take();
    EXPECT_EQ(Tool("delete " + vol().name() + " " + b).find("parked"), std::string::npos);
}

// Runs `attack` in a child that is nobody; what it reports ("" when every step it needed
// worked).
std::string AsNobody(const std::function<std::string()> &attack) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        const std::string report =
            setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0
                ? "cannot become nobody"
                : attack();
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return report;
}

// On a volume root opened to everyone, another user plants @deleted_subvol first, with a
// link under a parking name to a held snapshot and a subvolume of their own: root's audit,
// repair and prune use none of it.
TEST_F(AuditDamageTest, APlantedParkingDirectoryOfAnotherUserIsNeverUsed) {
    KAVI_REQUIRE_SANDBOX();
    const std::string held = Take("timeline");
    Take("timeline");
    ASSERT_EQ(KAVIVolumeSnapSysLockIncrement(vol().c_name(), held.c_str(), "backup"), 1);
    ASSERT_EQ(chmod(vol().root().c_str(), 01777), 0);
    const std::string planted = Parked();
    const std::string target = vol().snapPath(held);
    EXPECT_EQ(AsNobody([&]() -> std::string {
                  if (mkdir(planted.c_str(), 0755) != 0) return "mkdir failed";
                  if (symlink(target.c_str(), (planted + "/Ab12Cd").c_str()) != 0)
                      return "symlink failed";
                  if (KAVIBtrfsCreateSubVol((planted + "/Zz9Yy8").c_str()) != 0)
                      return "subvolume failed";
                  return "";
              }),
              "");
    const std::vector<std::string> entries = ListDir(planted);
    std::vector<int> codes;
    EXPECT_EQ(Findings(vol().name(), "", KAVI_AUDIT_REPAIR, &codes),
              (std::map<std::string, std::string>{{"@deleted_subvol", KAVI_AUDIT_UNKNOWN_ENTRY}}));
    kavi::core::Hash policy(KAVCSzHashAlloc(2));
    KAVCSzHashSetValue(policy.address(), "keep-last", "1");
    ASSERT_EQ(KAVISnapPolicySet(vol().c_name(), policy.get()), 0) << KAVISnapPolicyErrText();
    KAVISnapPolicyPlan *plan = KAVISnapPolicyPlanAlloc();
    kavi::core::MResult result(KAVCMResultAlloc());
    KAVISnapPolicyPrune(vol().c_name(), time(nullptr), "UTC", 0, plan, result.address());
    KAVISnapPolicyPlanFree(plan);
    EXPECT_EQ(ListDir(planted), entries);
    EXPECT_EQ(KAVIBtrfsIsSubVol((planted + "/Zz9Yy8").c_str()), 1);
    EXPECT_EQ(KAVIBtrfsIsSubVol(target.c_str()), 1);
}

TEST_F(AuditDamageTest, EveryPruneTriesParkedRemovalsAgain) {
    KAVI_REQUIRE_SANDBOX();
    const std::string old = Take("timeline");
    Take("timeline");
    kavi::core::Hash policy(KAVCSzHashAlloc(2));
    KAVCSzHashSetValue(policy.address(), "keep-last", "1");
    ASSERT_EQ(KAVISnapPolicySet(vol().c_name(), policy.get()), 0) << KAVISnapPolicyErrText();
    FailRemovals();
    KAVISnapPolicyPlan *plan = KAVISnapPolicyPlanAlloc();
    kavi::core::MResult result(KAVCMResultAlloc());
    EXPECT_EQ(KAVISnapPolicyPrune(vol().c_name(), time(nullptr), "UTC", 0, plan, result.address()),
              0)
        << KAVISnapPolicyErrText();
    KAVISnapPolicyPlanFree(plan);
    EXPECT_FALSE(kavitest::Exists(vol().snapPath(old)));
    // The btrfs tool failed and the subvolume was parked; the prune's retry removed it.
    EXPECT_TRUE(kavitest::Log().Contains("snapshot " + old +
                                         " deleted, but its removal is deferred: parked as"))
        << kavitest::Log().Dump();
    EXPECT_TRUE(kavitest::Log().Contains("parked subvolume @deleted_subvol/"))
        << kavitest::Log().Dump();
    EXPECT_TRUE(ListDir(Parked()).empty());
    EXPECT_NE(ReadFile(KAVI_EVENT_LOG_PATH).find("0x13C80004"), std::string::npos);
}

// ---- The metadata file and the policy file ----

TEST_F(AuditDamageTest, MetadataDamageIsReportedByLineAndRepairedWithACopyKept) {
    KAVI_REQUIRE_SANDBOX();
    Take();
    Take();
    const std::string meta = ReadFile(vol().metaPath());
    const std::string m = "@" + vol().name() + ".meta:";
    // The line count and the line of the second section's head.
    const size_t lines = static_cast<size_t>(std::count(meta.begin(), meta.end(), '\n'));
    size_t secondHead = 0;
    for (size_t at = 0, n = 1; at < meta.size() && !secondHead; at = meta.find('\n', at) + 1, ++n)
        if (meta[at] == '[' && n > 1) secondHead = n;
    const size_t firstEnd = meta.find('\n') + 1;
    const std::string high(48, '\xC3');
    struct Row {
        const char *name;
        std::string bytes;
        std::map<std::string, std::string> expect;
    } rows[] = {
        {"a line that is neither head nor key",
         meta.substr(0, firstEnd) + "garbage without an equals sign\n" + meta.substr(firstEnd),
         {{m + "2", KAVI_AUDIT_METADATA_UNREADABLE}}},
        {"a key before the first section",
         "stray=1\n" + meta,
         {{m + "1", KAVI_AUDIT_METADATA_UNREADABLE}}},
        {"the file concatenated with itself",
         meta + meta,
         {{m + std::to_string(lines + 1), KAVI_AUDIT_METADATA_DUPLICATE},
          {m + std::to_string(lines + secondHead), KAVI_AUDIT_METADATA_DUPLICATE}}},
        {"cut short inside its last line",
         meta.substr(0, meta.size() - 3),
         {{m + std::to_string(lines), KAVI_AUDIT_METADATA_UNREADABLE}}},
        {"bytes that are no text",
         meta + high + "\n",
         {{m + std::to_string(lines + 1), KAVI_AUDIT_METADATA_UNREADABLE}}},
        {"a NUL byte",
         meta + std::string("hide\0=x\n", 8),
         {{m + std::to_string(lines + 1), KAVI_AUDIT_METADATA_UNREADABLE}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kavitest::WriteFile(vol().metaPath(), r.bytes);
        EXPECT_EQ(Findings(vol().name(), "metadata_"), r.expect);
        // The tool prints the notes, whatever bytes they quote, in text and in JSON.
        int status = 0;
        Tool("check " + vol().name() + " --json", &status);
        EXPECT_EQ(status, 1);
        EXPECT_NE(Tool("check " + vol().name(), &status).find("metadata"), std::string::npos);
        EXPECT_EQ(status, 1);
        std::vector<int> codes;
        Findings(vol().name(), "metadata_", KAVI_AUDIT_REPAIR, &codes);
        EXPECT_EQ(codes, std::vector<int>(r.expect.size(), 0));
        // The damaged bytes are kept beside the file, which then reads cleanly.
        std::vector<std::string> copies;
        for (const std::string &e : ListDir(vol().snapDir()))
            if (e.rfind("@" + vol().name() + ".meta.damaged-", 0) == 0) copies.push_back(e);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(ReadFile(vol().snapDir() + "/" + copies[0]), r.bytes);
        EXPECT_TRUE(Findings(vol().name(), "metadata_").empty()) << ReadFile(vol().metaPath());
        kavi::core::List list(KAVCSzListAlloc(4));
        EXPECT_EQ(KAVIVolumeSnapList(vol().c_name(), list.address()), 0);
        EXPECT_EQ(list.get()->nItem, 2);
        unlink((vol().snapDir() + "/" + copies[0]).c_str());
    }
    kavitest::WriteFile(vol().metaPath(), meta);
    EXPECT_EQ(Tool("check " + vol().name()), vol().name() + ": consistent\n");
}

TEST_F(AuditDamageTest, AnUnreadablePolicyFileIsReportedAndLeftAlone) {
    KAVI_REQUIRE_SANDBOX();
    Take();
    const std::string policy = vol().snapDir() + "/@" + vol().name() + ".policy";
    const std::string damaged = std::string("\x01\x02 not a section\n", 17);
    kavitest::WriteFile(policy, damaged);
    int status = 0;
    const std::string out = Tool("check " + vol().name() + " --repair", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.rfind("unreadable policy file: @" + vol().name() + ".policy (", 0), 0u) << out;
    EXPECT_NE(out.find("-> left alone"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(policy), damaged);
}

}  // namespace
