// SPDX-License-Identifier: LGPL-2.1-or-later
// The policy layer's consistency audit and repair, on real volumes: what each state of
// records, subvolumes and hidden states is found as, what the repair makes of it (and what
// a dry run leaves alone), and how a failed step is reported.
#include <fault.h>
#include <kavisnappolicy.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavitest_util.h>

#include <algorithm>
#include <atomic>
#include <kavicore.hpp>
#include <map>
#include <thread>

namespace {

using Findings = std::map<std::string, std::string>;

// What one audit or repair gave back, in a form the tests can compare; both helpers below fill it
// from the library's list and hash.
struct Outcome {
    // The tests expect the number of findings here when the call succeeds and -1 when it fails.
    int rc;
    // Name to kind. Reading a missing name with [] gives an empty string, so a finding that was
    // not made fails the comparison instead of stopping the test.
    Findings findings;
    // The names in the order the library listed them. The map sorts its keys by itself, so only
    // this vector can show whether the library's own order is sorted.
    std::vector<std::string> order;
    // codes[i] belongs to order[i].
    std::vector<int> codes;  // repair only
};

Outcome Audit(const std::string &vol) {
    // The 4 is no limit on the findings: FindsEveryKindByName gets six through a list and hash
    // allocated like this.
    kavi::core::List names(KAVCSzListAlloc(4));
    kavi::core::Hash kinds(KAVCSzHashAlloc(4));
    Outcome out;
    out.rc = KAVISnapAuditVolume(vol.c_str(), names.address(), kinds.address());
    out.order = kavi::core::Items(names.get());
    for (const std::string &n : out.order)
        out.findings[n] = KAVCSzHashGetValue(kinds.get(), n.c_str());
    return out;
}

Outcome Repair(const std::string &vol, bool dryRun) {
    kavi::core::List names(KAVCSzListAlloc(4));
    kavi::core::Hash kinds(KAVCSzHashAlloc(4));
    kavi::core::MResult results(KAVCMResultAlloc());
    Outcome out;
    out.rc = KAVISnapRepairVolume(vol.c_str(), dryRun, names.address(), kinds.address(),
                                  results.address());
    // The position in this list links the three outputs: the name at i is the key into the hash
    // and its index is the index into the results.
    out.order = kavi::core::Items(names.get());
    for (size_t i = 0; i < out.order.size(); ++i) {
        out.findings[out.order[i]] = KAVCSzHashGetValue(kinds.get(), out.order[i].c_str());
        // A result that the call leaves unwritten stays -1, which differs from the 0 the tests
        // expect of a step that went well.
        int code = -1;
        KAVCMResultGetCoreErrorByIndex(results.get(), static_cast<int>(i), &code);
        out.codes.push_back(code);
    }
    return out;
}

// Fixture that builds volumes whose records and subvolumes disagree. It gets there by making
// proper snapshots first and then changing one side behind the library's back.
class AuditTest : public kavitest::SandboxTest {
  protected:
    // A recorded snapshot made through the library; hidden when asked.
    std::string Snapshot(bool hide = false) {
        kavi::core::Hash attrs(KAVCSzHashAlloc(4));
        if (hide) KAVCSzHashSetValue(attrs.address(), "hide", "true");
        char name[64] = "";
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a failure the test goes on with whatever name holds, which starts out empty.
        EXPECT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), attrs.address()), 0)
            << kavitest::Log().Dump();
        sleep(1);  // names are seconds
        return name;
    }
    // Replaces "hide=OLD" by "hide=NEW" in the record of snap, bypassing the library.
    void EditHide(const std::string &snap, const std::string &from, const std::string &to) {
        std::string meta = kavitest::ReadFile(vol().metaPath());
        // The search starts at the section's header, so the first match is this snapshot's own
        // line. The caller must pass the value the record really has: with another one the search
        // would run on into the sections after it. A missing header gives npos for both searches
        // and ends in the ASSERT below.
        size_t at = meta.find("hide=" + from, meta.find("[" + snap + "]"));
        ASSERT_NE(at, std::string::npos) << meta;
        // 5 is the length of "hide=", so for "true" nine characters are replaced, and the new
        // value may be longer or shorter than the old one.
        meta.replace(at, 5 + from.size(), "hide=" + to);
        kavitest::WriteFile(vol().metaPath(), meta);
    }
    // Every kind of finding at once; returns the names by kind.
    std::map<std::string, std::string> Inconsistent() {
        std::map<std::string, std::string> names;
        // A consistent snapshot, deliberately not in the returned map: the volume then holds seven
        // names but six findings, which shows that a sound one is not reported beside the broken
        // ones.
        const std::string good = Snapshot();
        // Made hidden through the library, so that record and subvolume agree until the edit below
        // changes the record alone.
        names["shown"] = Snapshot(true);
        EditHide(names["shown"], "true", "false");  // record shown, subvolume hidden
        names["hidden"] = Snapshot();
        EditHide(names["hidden"], "false", "true");  // record hidden, subvolume shown
        names["record"] = "GMT-2000.01.01-00.00.00";
        // A section appended at the end of the metadata with no subvolume made for it. The name's
        // date lies far in the past, so it cannot meet one that Snapshot() takes from the clock.
        kavitest::WriteFile(vol().metaPath(), kavitest::ReadFile(vol().metaPath()) + "[" +
                                                  names["record"] + "]\nhide=false\n");
        names["orphan"] = "GMT-2001.01.01-00.00.00";
        // This makes the subvolume only; no record is added for it.
        kavitest::MakeSnapshotSubvolume(vol(), names["orphan"]);
        names["hidden_orphan"] = "GMT-2001.01.02-00.00.00";
        kavitest::MakeSnapshotSubvolume(vol(), names["hidden_orphan"]);
        // A second orphan, hidden this time, so that the repair test can see the hidden state
        // carried over into the adopted record.
        EXPECT_EQ(KAVIBtrfsSubvolHideAttrSet(vol().snapPath(names["hidden_orphan"]).c_str(), 1), 0);
        // A writable subvolume with a snapshot name: nothing tells who made it or why.
        names["writable"] = "GMT-2002.01.01-00.00.00";
        EXPECT_EQ(KAVIBtrfsCreateSubVol(vol().snapPath(names["writable"]).c_str()), 0);
        // The file lets the repair test show that this subvolume was left with its contents.
        kavitest::WriteFile(vol().snapPath(names["writable"]) + "/partial", "x");
        // Drops what the setup logged, so that the tests' checks of the log see only the audit or
        // repair that follows.
        kavitest::Log().Clear();
        return names;
    }
};

TEST_F(AuditTest, ConsistentVolumesHaveNoFindings) {
    KAVI_REQUIRE_SANDBOX();
    Outcome fresh = Audit(vol().name());  // no snapshot directory yet
    EXPECT_EQ(fresh.rc, 0) << kavitest::Log().Dump();
    Snapshot();
    // Record and subvolume both hidden is agreement too, not a finding.
    Snapshot(true);
    Outcome two = Audit(vol().name());
    EXPECT_EQ(two.rc, 0) << kavitest::Log().Dump();
    EXPECT_TRUE(two.findings.empty());
}

// The policy layer holds the metadata lock through the core's one holder, which logs a
// release that fails with the caller's module, as the library does, and keeps the result.
TEST_F(AuditTest, AFailedReleaseOfTheMetadataLockIsLoggedAndChangesNoResult) {
    KAVI_REQUIRE_SANDBOX();
    Snapshot();
    // Set up after the snapshot is made, so that the fault meets the audit's release of the lock
    // and not the one of the creation.
    fault::Scope faults;
    kavitest::Log().Clear();
    fault::Arm("KAVCFileUnlockByFile", 1, 0, EIO, ERR_LOCK_FAILED, 0);
    Outcome audited = Audit(vol().name());
    fault::DisarmAll();
    EXPECT_EQ(audited.rc, 0) << kavitest::Log().Dump();
    EXPECT_TRUE(audited.findings.empty());
    const std::vector<std::string> lines = kavitest::LogLines();
    const std::string logged = "policy_audit:# fail to KAVCFileUnlockByFile of volume(" +
                               vol().name() + ") metadata[0x0600 fault:#]";
    // Whole lines are compared, not parts of them, so the module's name at the start and the error
    // at the end are both pinned.
    EXPECT_NE(std::find(lines.begin(), lines.end(), logged), lines.end())
        << kavitest::Log().Dump();
}

TEST_F(AuditTest, FindsEveryKindByName) {
    KAVI_REQUIRE_SANDBOX();
    // Six names but five kinds: the two orphans are the same finding, whether hidden or shown.
    auto names = Inconsistent();
    Outcome out = Audit(vol().name());
    EXPECT_EQ(out.rc, 6) << kavitest::Log().Dump();
    EXPECT_TRUE(std::is_sorted(out.order.begin(), out.order.end()));
    EXPECT_EQ(out.findings[names["record"]], KAVI_AUDIT_RECORD_WITHOUT_SUBVOL);
    EXPECT_EQ(out.findings[names["orphan"]], KAVI_AUDIT_SUBVOL_WITHOUT_RECORD);
    EXPECT_EQ(out.findings[names["hidden_orphan"]], KAVI_AUDIT_SUBVOL_WITHOUT_RECORD);
    EXPECT_EQ(out.findings[names["writable"]], KAVI_AUDIT_UNKNOWN_ENTRY);
    // The key tells the record's state and the finding the subvolume's, so "hidden" goes with
    // SUBVOL_SHOWN here and "shown" with SUBVOL_HIDDEN below.
    EXPECT_EQ(out.findings[names["hidden"]], KAVI_AUDIT_SUBVOL_SHOWN);
    EXPECT_EQ(out.findings[names["shown"]], KAVI_AUDIT_SUBVOL_HIDDEN);
}

TEST_F(AuditTest, DryRunChangesNothingAndLogsNothing) {
    KAVI_REQUIRE_SANDBOX();
    auto names = Inconsistent();
    const std::string meta = kavitest::ReadFile(vol().metaPath());
    const auto entries = kavitest::ListDir(vol().snapDir());
    Outcome out = Repair(vol().name(), true);
    EXPECT_EQ(out.rc, 6);
    // A dry run still gives one result for each finding, all 0, the unknown entry included.
    EXPECT_EQ(out.codes, std::vector<int>(6, 0));
    EXPECT_EQ(kavitest::ReadFile(vol().metaPath()), meta);
    EXPECT_EQ(kavitest::ListDir(vol().snapDir()), entries);
    // The metadata and the directory listing would not show a changed hide attribute; a second
    // audit with the same six findings does.
    EXPECT_EQ(Audit(vol().name()).rc, 6);
    EXPECT_FALSE(kavitest::Log().Contains("kavisnap-audit")) << kavitest::Log().Dump();
}

TEST_F(AuditTest, RepairMendsEachFindingAndLogsIt) {
    KAVI_REQUIRE_SANDBOX();
    auto names = Inconsistent();
    Outcome out = Repair(vol().name(), false);
    // The count is of what was found, not of what is left: six here, and one in the audit
    // afterwards, since five are mended.
    EXPECT_EQ(out.rc, 6) << kavitest::Log().Dump();
    EXPECT_EQ(out.codes, std::vector<int>(6, 0));
    // Only the unknown entry is left, as it was.
    Outcome after = Audit(vol().name());
    EXPECT_EQ(after.rc, 1) << kavitest::Log().Dump();
    EXPECT_EQ(after.findings[names["writable"]], KAVI_AUDIT_UNKNOWN_ENTRY);

    const std::string vn = vol().name();
    // key picks the snapshot's name from the map, logged is the end of the message expected for
    // it: the finding, then what was done.
    struct Row {
        const char *key;
        const char *logged;
    } rows[] = {
        {"record", "record_without_subvolume: record removed"},
        {"orphan", "subvolume_without_record: adopted"},
        {"hidden_orphan", "subvolume_without_record: adopted"},
        {"writable", "unknown_entry: left alone"},
        {"hidden", "subvolume_shown: subvolume hidden"},
        {"shown", "subvolume_hidden: subvolume shown"},
    };
    for (const Row &r : rows)
        EXPECT_TRUE(kavitest::Log().Contains("kavisnap-audit: volume " + vn + ": snapshot " +
                                             names[r.key] + ": " + r.logged))
            << r.key << "\n"
            << kavitest::Log().Dump();

    // The record without subvolume is gone; the writable subvolume is neither adopted nor
    // removed.
    kavi::core::List list(KAVCSzListAlloc(8));
    ASSERT_EQ(KAVIVolumeSnapList(vol().c_name(), list.address()), 0);
    auto recorded = kavi::core::Items(list.get());
    // The listing comes from the library's ordinary call, so this also shows that the rewritten
    // metadata can still be read by it.
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), names["record"]), 0);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), names["writable"]), 0);
    EXPECT_EQ(kavitest::ReadFile(vol().snapPath(names["writable"]) + "/partial"), "x");

    // Adopted: recorded as found, marked, identified; an ordinary deletion then removes it.
    char value[64];
    ASSERT_EQ(KAVIVolumeSnapAttrGet(vol().c_name(), names["orphan"].c_str(), KAVI_AUDIT_ADOPTED_KEY,
                                    value, sizeof(value)),
              0);
    EXPECT_STREQ(value, "true");
    ASSERT_EQ(KAVIVolumeSnapAttrGet(vol().c_name(), names["orphan"].c_str(), "subvol_uuid", value,
                                    sizeof(value)),
              0);
    // A UUID in its text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(strlen(value), 36u);
    // The subvolume was hidden when it was found, so its new record must say so; a record with
    // "false" would be a finding of its own in the next audit.
    ASSERT_EQ(KAVIVolumeSnapAttrGet(vol().c_name(), names["hidden_orphan"].c_str(), "hide", value,
                                    sizeof(value)),
              0);
    EXPECT_STREQ(value, "true");
    // Where the two disagree the record wins: the subvolume whose record says hidden is now
    // hidden, and the next one is shown.
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(vol().snapPath(names["hidden"]).c_str()), 1);
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(vol().snapPath(names["shown"]).c_str()), 0);

    kavi::core::List del(KAVCSzListAlloc(2));
    KAVCSzListPush(del.address(), names["orphan"].c_str());
    kavi::core::MResult result(KAVCMResultAlloc());
    EXPECT_EQ(KAVIVolumeSnapDelete(vol().c_name(), del.get(), result.address()), 0)
        << kavitest::Log().Dump();
    EXPECT_FALSE(kavitest::Exists(vol().snapPath(names["orphan"])));
}

TEST_F(AuditTest, AFailedStepIsItsOwnResultAndTheOthersAreDone) {
    KAVI_REQUIRE_SANDBOX();
    auto names = Inconsistent();
    fault::Scope scope;
    // Armed only after Inconsistent(), which calls this same function to hide an orphan. Two
    // findings are mended through it, so the fault has to last past the first call.
    fault::Arm("KAVIBtrfsSubvolHideAttrSet", 1, -1, EIO, ERR_BTRFS_FAILED, 0);
    Outcome out = Repair(vol().name(), false);
    // One failed step makes the whole call -1, even though the other four findings got a result of
    // 0; the codes tell them apart.
    EXPECT_EQ(out.rc, -1);
    // ASSERT, because the loop below reads codes by the same index.
    ASSERT_EQ(out.order.size(), 6u);
    for (size_t i = 0; i < out.order.size(); ++i) {
        const std::string &kind = out.findings[out.order[i]];
        const bool hideStep = kind == KAVI_AUDIT_SUBVOL_SHOWN || kind == KAVI_AUDIT_SUBVOL_HIDDEN;
        // The hidden orphan is expected to give 0 as well: adopting it writes a record that
        // matches the subvolume and does not need the failing call.
        EXPECT_EQ(out.codes[i], hideStep ? ERR_BTRFS_FAILED : 0) << out.order[i];
    }
    EXPECT_TRUE(kavitest::Log().Contains("subvolume_shown: subvolume hidden failed [0x0B00]"))
        << kavitest::Log().Dump();
    fault::DisarmAll();
    EXPECT_EQ(Audit(vol().name()).rc, 3);  // the two hidden states and the unknown entry
}

// The audit holds the metadata lock for reading: a deletion, which holds it for writing
// from its rewrite until its subvolumes are gone, is never seen half done.
TEST_F(AuditTest, DeletionsRunningMeanwhileAreNeverSeenHalfDone) {
    KAVI_REQUIRE_SANDBOX();
    std::vector<std::string> names;
    // The names are made by hand, with seconds 00 to 15, because Snapshot() would sleep a second
    // for each of the sixteen.
    for (int i = 0; i < 16; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "GMT-2003.01.01-00.00.%02d", i);
        kavitest::MakeSnapshotSubvolume(vol(), name);
        kavi::core::Hash attrs(KAVCSzHashAlloc(4));
        // The same state as the new subvolume's, or the audit before the deletions would already
        // have findings.
        KAVCSzHashSetValue(attrs.address(), "hide", "false");
        ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), name, attrs.get()), 0);
        names.push_back(name);
    }
    ASSERT_EQ(Audit(vol().name()).rc, 0);
    std::atomic<bool> done{false};
    // Failures are counted in the thread and checked after the join.
    std::atomic<int> failed{0};
    std::thread deleter([&] {
        for (const std::string &n : names) {
            // One snapshot for each call, so that there are sixteen separate deletions for an
            // audit to fall into.
            kavi::core::List one(KAVCSzListAlloc(1));
            KAVCSzListPush(one.address(), n.c_str());
            kavi::core::MResult result(KAVCMResultAlloc());
            if (KAVIVolumeSnapDelete(vol().c_name(), one.get(), result.address()) != 0) ++failed;
        }
        // Set after the loop whatever the deletions returned, so a failing one cannot keep the
        // audits below running forever.
        done = true;
    });
    int audits = 0;
    while (!done) {
        Outcome out = Audit(vol().name());
        // Any finding here is a deletion seen between its two halves; the first one is printed
        // with its kind.
        EXPECT_EQ(out.rc, 0) << (out.order.empty()
                                     ? ""
                                     : out.order[0] + " " + out.findings[out.order[0]]);
        ++audits;
        // Readers back to back would starve the deletions' write lock (it polls): pause as
        // any real caller does between audits.
        usleep(5000);
    }
    deleter.join();
    EXPECT_EQ(failed, 0) << kavitest::Log().Dump();
    // With fewer than two audits during the deletions, the loop would have shown next to nothing.
    EXPECT_GT(audits, 1);
    EXPECT_EQ(Audit(vol().name()).rc, 0);
    for (const std::string &n : names) EXPECT_FALSE(kavitest::Exists(vol().snapPath(n))) << n;
}

TEST_F(AuditTest, RefusesWhatIsNoVolume) {
    KAVI_REQUIRE_SANDBOX();
    // A tmpfs volume has no btrfs subvolumes, so there is nothing to audit and the call must
    // refuse instead of reporting no findings.
    kavitest::Volume plain(kavitest::UniqueVolumeName(), kavitest::VolumeKind::Tmpfs);
    EXPECT_EQ(Audit(plain.name()).rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_FS_NOT_SUPPORTED);
    kavi::core::List names(KAVCSzListAlloc(4));
    kavi::core::Hash kinds(KAVCSzHashAlloc(4));
    kavi::core::MResult results(KAVCMResultAlloc());
    EXPECT_EQ(KAVISnapAuditVolume(nullptr, names.address(), kinds.address()), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    // The volume is a proper one, so the missing results argument alone is what gets refused.
    EXPECT_EQ(KAVISnapRepairVolume(vol().c_name(), 0, names.address(), kinds.address(), nullptr),
              -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_EQ(Repair(plain.name(), false).rc, -1);
}

}  // namespace
