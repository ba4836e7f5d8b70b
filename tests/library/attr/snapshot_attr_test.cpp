// SPDX-License-Identifier: LGPL-2.1-or-later
// A snapshot's attributes: get, set, delete, list and the multi-set, on real btrfs
// snapshots of the sandbox; "hide" read back from the storage platform.
#include <errno.h>
#include <fault.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavitest_util.h"

namespace {

using kavitest::ErrorState;
using kavitest::ExpectLines;
using kavitest::MakeHash;
using kavitest::Pairs;
using kavitest::SetSentinel;
using kavitest::Volume;

// Most metadata texts below are built around this snapshot's section, and it is the one whose
// subvolume `Hidden` reads.
constexpr char kSnap[] = "GMT-2024.01.01-00.00.01";
constexpr char kOther[] = "GMT-2024.01.01-00.00.02";
// Never written to a metadata file by these tests, so a call naming it meets a file that exists
// but lacks the section.
constexpr char kMissing[] = "GMT-2030.01.01-00.00.00";

// Two records are watched throughout: the text of the volume's metadata file and the hide flag of
// the snapshot subvolume. Most tests are tables whose rows prepare a volume, arm a fault if
// needed, clear the log, make one call, and then compare result, error state, file text, flag and
// log lines. Setup comes before the clearing so that its own lines and error codes are not counted
// against the call.
class AttrTest : public kavitest::SandboxTest {
  protected:
    // A fresh volume whose snapshot kSnap is a real read-only subvolume (when `real`) and
    // whose metadata file holds `content`.
    std::unique_ptr<Volume> Prepared(const std::string &content, bool real = true) {
        // A new name per call keeps the rows of a table apart: files or a held lock left by one
        // row belong to another volume.
        auto v = std::make_unique<Volume>(kavitest::UniqueVolumeName());
        // Needed when the test sets or reads the hide flag; tests of plain keys pass `real` as
        // false and work on the metadata file alone.
        if (real) kavitest::MakeSnapshotSubvolume(*v, kSnap);
        kavitest::WriteMeta(*v, content);
        return v;
    }
    // Asks the subvolume itself, not the metadata file, so a test can catch the two disagreeing.
    // The tests expect 1 for hidden and 0 for shown.
    static int Hidden(const Volume &v) {
        return KAVIBtrfsSubvolHideAttrGet(v.snapPath(kSnap).c_str());
    }
    // Lines with VOL, META and SNAPPATH standing for the volume's own names.
    static std::vector<std::string> Expand(std::vector<std::string> lines, const Volume &v) {
        // Volume names are made at run time, so the tables carry these capital words instead. The
        // search is case-sensitive: "snapshot_meta" in an expected line is left alone.
        const std::pair<std::string, std::string> names[] = {
            {"SNAPPATH", v.snapPath(kSnap)}, {"META", v.metaPath()}, {"VOL", v.name()}};
        for (auto &line : lines) {
            for (const auto &[from, to] : names) {
                // Replaces the first occurrence in a line and no more, so an expected line may
                // hold each word once. "volume(VOL) snapshot(" becomes "volume(", the real name,
                // ") snapshot(".
                if (size_t at = line.find(from); at != std::string::npos)
                    line.replace(at, from.size(), to);
            }
        }
        // `lines` was taken by value, so the row's own table entry still holds the placeholders.
        return lines;
    }
};

// Three keys and a comment line. The comment shows whether a rewrite keeps lines that are not
// key=value, and hide=false agrees with the unhidden state the tests expect of a new subvolume.
const std::string kSection =
    std::string("[") + kSnap + "]\nhide=false\n# note\ndesc=old\nlock=true\n";
// Placed after `kSection` to show that a change stays within its section: it also has a "desc",
// and a key appended to the first section must land before this head.
const std::string kOtherSection = std::string("[") + kOther + "]\ndesc=other\n";

// Absence of a key or section gives -1 and a code but no log line; a missing file or a failed read
// is logged as well.
TEST_F(AttrTest, GetReadsValuesAndIsQuietAboutAbsence) {
    fault::Scope faults;
    // The first value holds '=' itself, so the line must be split at the first '=' for "a b = c"
    // to come back. "empty=" separates an empty value, which succeeds, from an absent key, which
    // does not.
    const std::string content =
        std::string("[") + kSnap + "]\ndesc=a b = c\nempty=\n" + kOtherSection;
    struct Row {
        const char *name;
        bool noFile;
        const char *snap, *key;
        // Size told to the call, at most the 64 bytes really there. With 4, "a b = c" is cut to
        // the three characters "a b" plus the terminating null.
        size_t cb;
        int rc;
        std::string value;
        int code;  // the error state's code afterwards (0: the sentinel stays)
        std::vector<std::string> log;
        const char *fault = nullptr;
    } rows[] = {
        {"present", false, kSnap, "desc", 64, 0, "a b = c", 0, {}},
        {"empty value", false, kSnap, "empty", 64, 0, "", 0, {}},
        {"cut to the buffer", false, kSnap, "desc", 4, 0, "a b", 0, {}},
        {"other section", false, kOther, "desc", 64, 0, "other", 0, {}},
        {"absent key", false, kSnap, "lock", 64, -1, "", ERR_KEY_NOT_FOUND, {}},
        {"absent section", false, kMissing, "desc", 64, -1, "", ERR_SECTION_NOT_FOUND, {}},
        {"no metadata file",
         true,
         kSnap,
         "desc",
         64,
         -1,
         "",
         0,
         {std::string("snapshot_attr:# Failed to access metadata file on volume [VOL] ") +
          kavitest::kSentinelSuffix}},
        {"read fails",
         false,
         kSnap,
         "desc",
         64,
         -1,
         "",
         ERR_READ_FAILED,
         {"snapshot_attr:# Failed to get section [" + std::string(kSnap) +
          "] attr [desc], errno=0x300"},
         "KAVCFileGetSectionValue"},
    };
    for (const auto &row : rows) {
        auto v = Prepared(content, false);
        if (row.noFile) kavitest::Shell("rm -f '" + v->metaPath() + "'");
        // Faults are cleared and armed after the volume is prepared, so the setup runs without
        // this row's fault and no fault of an earlier row reaches this call.
        fault::DisarmAll();
        // The numbers are the call at which the fault strikes, counted from 1, and the value the
        // function then returns; errno and the platform's error code follow.
        if (row.fault) fault::Arm(row.fault, 1, -1, EIO, ERR_READ_FAILED);
        kavitest::Log().Clear();
        // Puts a known error state in place, so that a call which sets no code can be told from
        // one that does.
        SetSentinel();
        // The filler matches no expected value, so a call that returns 0 without writing the
        // buffer fails the comparison, even in the row that expects an empty string.
        char value[64] = "untouched";
        EXPECT_EQ(KAVIVolumeSnapAttrGet(v->c_name(), row.snap, row.key, value, row.cb), row.rc)
            << row.name;
        // After a failure the buffer's content is left unchecked: callers get no promise about it
        // here.
        if (row.rc == 0) {
            EXPECT_EQ(std::string(value), row.value) << row.name;
        }
        if (row.code) {
            EXPECT_EQ(KAVCErrGet(), row.code) << row.name;
        }
        if (!row.code) {
            EXPECT_TRUE(ErrorState(0, "")) << row.name;
        }
        ExpectLines(Expand(row.log, *v), row.name);
    }
}

// The whole file is compared, not just the changed key: order, comment line and the neighbouring
// section must survive. A known key is replaced in place, a new one goes to the end of its
// section, and a missing section is an error instead of being created.
TEST_F(AttrTest, SetChangesOneLineAndKeepsEveryOther) {
    const std::string head = std::string("[") + kSnap + "]\n";
    struct Row {
        const char *name;
        std::string before;  // "-": no snapshot directory at all
        const char *snap, *key, *value;
        int rc;
        std::string after;
        std::vector<std::string> log;
    } rows[] = {
        {"replace a value",
         kSection + kOtherSection,
         kSnap,
         "desc",
         "new text",
         0,
         head + "hide=false\n# note\ndesc=new text\nlock=true\n" + kOtherSection,
         {}},
        {"add a key",
         kSection + kOtherSection,
         kSnap,
         "color",
         "blue",
         0,
         head + "hide=false\n# note\ndesc=old\nlock=true\ncolor=blue\n" + kOtherSection,
         {}},
        {"empty value",
         kSection,
         kSnap,
         "desc",
         "",
         0,
         head + "hide=false\n# note\ndesc=\nlock=true\n",
         {}},
        {"value holding '='",
         kSection,
         kSnap,
         "desc",
         "x = y",
         0,
         head + "hide=false\n# note\ndesc=x = y\nlock=true\n",
         {}},
        {"missing section",
         kSection,
         kMissing,
         "desc",
         "x",
         -1,
         kSection,
         {std::string("snapshot_attr:# Failed to get volume(VOL) snapshot(") + kMissing +
          ") section [0x2200 section_file:#]"}},
        // The file is made for the set, which then finds no section in it.
        {"no snapshot directory",
         "-",
         kSnap,
         "desc",
         "x",
         -1,
         "",
         {std::string("snapshot_attr:# Failed to get volume(VOL) snapshot(") + kSnap +
          ") section [0x2200 section_file:#]"}},
    };
    for (const auto &row : rows) {
        std::unique_ptr<Volume> v;
        if (row.before == "-") {
            // No metadata is written here, so the call starts with neither a snapshot directory
            // nor a file.
            v = std::make_unique<Volume>(kavitest::UniqueVolumeName());
        } else {
            v = Prepared(row.before, false);
        }
        kavitest::Log().Clear();
        EXPECT_EQ(KAVIVolumeSnapAttrSet(v->c_name(), row.snap, row.key, row.value), row.rc)
            << row.name;
        EXPECT_EQ(kavitest::ReadFile(v->metaPath()), row.after) << row.name;
        // Matters for the row whose expected text is empty: the file must have been created, which
        // empty text alone would not prove.
        EXPECT_TRUE(kavitest::Exists(v->metaPath())) << row.name;
        ExpectLines(Expand(row.log, *v), row.name);
    }
}

// The comparison is exact: no other case, no trimming of blanks, no numbers. A refused value must
// leave file and subvolume as they were.
TEST_F(AttrTest, SetOfHideAcceptsOnlyTrueOrFalse) {
    auto v = Prepared(kSection);
    for (const char *value : {"yes", "TRUE", "False", "", "1", " true", "true "}) {
        kavitest::Log().Clear();
        SetSentinel();
        EXPECT_EQ(KAVIVolumeSnapAttrSet(v->c_name(), kSnap, "hide", value), -1) << value;
        // A single set logs the bad value but sets no error code, unlike the multi-set, which
        // reports ERR_BAD_ARGUMENT for the same mistake.
        EXPECT_TRUE(ErrorState(0, "")) << value;
        ExpectLines({"snapshot_attr:# Snapshot attr set: value of hide should be true or false"},
                    value);
        EXPECT_EQ(kavitest::ReadFile(v->metaPath()), kSection) << value;
        EXPECT_EQ(Hidden(*v), 0) << value;
    }
    // The value is refused before the lock is taken, so not even the lock directory appears.
    EXPECT_FALSE(kavitest::Exists(kavitest::kMetaLockDir));
}

TEST_F(AttrTest, SetOfHideDrivesTheSubvolume) {
    auto v = Prepared(kSection);
    const std::string head = std::string("[") + kSnap + "]\n";
    // The steps share one volume, each starting from the state the last one left: hide, hide again
    // with no change, show, and hide once more.
    for (const char *value : {"true", "true", "false", "true"}) {
        EXPECT_EQ(KAVIVolumeSnapAttrSet(v->c_name(), kSnap, "hide", value), 0) << value;
        EXPECT_EQ(Hidden(*v), std::string(value) == "true" ? 1 : 0) << value;
        EXPECT_EQ(kavitest::ReadFile(v->metaPath()),
                  head + "hide=" + value + "\n# note\ndesc=old\nlock=true\n")
            << value;
    }
    // The log is not cleared inside the loop, so this one check covers the four calls together.
    ExpectLines({});
}

// A single set writes the record first and changes the subvolume second. When the second step
// fails, the old value has to be written back, or the file would claim a state the subvolume does
// not have.
TEST_F(AttrTest, SetOfHidePutsTheRecordBackWhenTheSubvolumeCannotFollow) {
    fault::Scope faults;
    const std::string plain = std::string("[") + kSnap + "]\ndesc=d\n";
    const std::string hideLine =
        "snapshot_attr:# Failed to set subvolume hide attribute on [SNAPPATH] [0x0B00 fault:#]";
    struct Row {
        const char *name;
        std::string before;
        // A function and not a plain call, because the fault must be armed after the row's volume
        // and real subvolume have been made.
        std::function<void()> arm;
        // Putting back restores a value, not the absence of a line: a section with just "desc=d"
        // ends up with "hide=false" added, which means the same as the subvolume's state.
        std::string after;
        std::vector<std::string> log;
    } rows[] = {
        {"hiding fails",
         kSection,
         [] { fault::Arm("KAVIBtrfsSubvolHideAttrSet", 1, -1, EIO, ERR_BTRFS_FAILED); },
         kSection,
         {hideLine}},
        {"no hide line before: false",
         plain,
         [] { fault::Arm("KAVIBtrfsSubvolHideAttrSet", 1, -1, EIO, ERR_BTRFS_FAILED); },
         plain + "hide=false\n",
         {hideLine}},
        {"snapshot directory unavailable",
         kSection,
         [] { fault::Arm("KAVIGetFSType", 1, -1, EIO, ERR_FS_NOT_SUPPORTED); },
         kSection,
         {"snapshot_utils:# The volume(VOL) is not btrfs type",
          "snapshot_attr:# Failed to get snapshot directory [0xD900 fault:#]"}},
        // The record keeps the new value; the line says so.
        {"putting back fails too",
         kSection,
         [] {
             // Makes the second step fail, which starts the putting back.
             fault::Arm("KAVIBtrfsSubvolHideAttrSet", 1, -1, EIO, ERR_BTRFS_FAILED);
             // Hits the putting back. The row still expects hide=true in the file, so the first
             // write must not depend on this function.
             fault::Arm("KAVCFileSetSectionValue", 1, -1, EIO, ERR_WRITE_FAILED);
         },
         std::string("[") + kSnap + "]\nhide=true\n# note\ndesc=old\nlock=true\n",
         {hideLine, std::string("snapshot_attr:# Failed to revert volume(VOL) snapshot(") + kSnap +
                        ") hide attribute to false [0x0400 fault:#]"}},
    };
    for (const auto &row : rows) {
        auto v = Prepared(row.before);
        fault::DisarmAll();
        row.arm();
        kavitest::Log().Clear();
        // The subvolume starts out shown and the call asks for hidden, so a flag still at 0 below
        // proves that the failed change left no trace.
        EXPECT_EQ(KAVIVolumeSnapAttrSet(v->c_name(), kSnap, "hide", "true"), -1) << row.name;
        // Disarmed before the checks, so that reading back the flag does not run into the fault
        // meant for the call.
        fault::DisarmAll();
        EXPECT_EQ(kavitest::ReadFile(v->metaPath()), row.after) << row.name;
        // Also holds in the row where putting back fails: there the file says hide=true while the
        // subvolume stays shown.
        EXPECT_EQ(Hidden(*v), 0) << row.name;
        ExpectLines(Expand(row.log, *v), row.name);
    }
}

// Unlike a get, which reports a missing section with a code of its own, a delete answers
// ERR_BAD_ARGUMENT for both a missing section and a missing file.
TEST_F(AttrTest, DeleteRemovesOneLine) {
    fault::Scope faults;
    const std::string head = std::string("[") + kSnap + "]\n";
    // State of the volume before the call; `DirAtFile` puts a directory where the metadata file
    // belongs, so the path exists but is no file.
    enum class Setup { Section, NoFile, DirAtFile, HiddenSubvolume };
    struct Row {
        const char *name;
        Setup setup;
        const char *snap, *key;
        int rc;
        int code;  // set by snapshot_attr (0: none of its own)
        std::string after;
        std::vector<std::string> log;
        const char *fault = nullptr;
    } rows[] = {
        {"present key",
         Setup::Section,
         kSnap,
         "desc",
         0,
         0,
         head + "hide=false\n# note\nlock=true\n" + kOtherSection,
         {}},
        {"hide: the line only",
         Setup::HiddenSubvolume,
         kSnap,
         "hide",
         0,
         0,
         head + "# note\ndesc=old\nlock=true\n" + kOtherSection,
         {}},
        {"absent key",
         Setup::Section,
         kSnap,
         "color",
         -1,
         ERR_KEY_NOT_FOUND,
         kSection + kOtherSection,
         {}},
        {"absent section",
         Setup::Section,
         kMissing,
         "desc",
         -1,
         ERR_BAD_ARGUMENT,
         kSection + kOtherSection,
         {}},
        {"no metadata file", Setup::NoFile, kSnap, "desc", -1, ERR_BAD_ARGUMENT, "", {}},
        {"directory at the metadata path",
         Setup::DirAtFile,
         kSnap,
         "desc",
         -1,
         0,
         "",
         {"snapshot_attr:# Meta file of volume[VOL] doesn't exist [0xC000 snapshot_meta:#]"}},
        {"write fails",
         Setup::Section,
         kSnap,
         "desc",
         -1,
         0,
         kSection + kOtherSection,
         {std::string("snapshot_attr:# Failed to delete volume [VOL] snapshot [") + kSnap +
          "] attr [desc] [0x0400 fault:#]"},
         "KAVCFileSetSection"},
    };
    for (const auto &row : rows) {
        auto v = Prepared(kSection + kOtherSection, row.setup == Setup::HiddenSubvolume);
        if (row.setup == Setup::HiddenSubvolume) {
            // Hides the subvolume directly while the metadata still says hide=false. The two
            // differ on purpose, so a delete that also reset the flag would be noticed.
            ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(v->snapPath(kSnap).c_str(), 1), 0);
        }
        if (row.setup == Setup::NoFile || row.setup == Setup::DirAtFile) {
            // The directory case needs this too: mkdir fails on a path that already exists.
            kavitest::Shell("rm -f '" + v->metaPath() + "'");
        }
        if (row.setup == Setup::DirAtFile) {
            ASSERT_EQ(mkdir(v->metaPath().c_str(), 0755), 0);
        }
        fault::DisarmAll();
        if (row.fault) fault::Arm(row.fault, 1, -1, EIO, ERR_WRITE_FAILED);
        kavitest::Log().Clear();
        SetSentinel();
        EXPECT_EQ(KAVIVolumeSnapAttrDelete(v->c_name(), row.snap, row.key), row.rc) << row.name;
        if (row.code) {
            EXPECT_TRUE(ErrorState(row.code, "snapshot_attr")) << row.name;
        }
        if (!row.code) {
            // Weaker than asking for the sentinel: a lower layer may have set a code, as the
            // injected write failure does, but snapshot_attr must not have put its own over it.
            EXPECT_TRUE(kavitest::NoCodeFrom("snapshot_attr")) << row.name;
        }
        // A directory has no text to compare; the log line and result cover that row.
        if (row.setup != Setup::DirAtFile) {
            EXPECT_EQ(kavitest::ReadFile(v->metaPath()), row.after) << row.name;
        }
        if (row.setup == Setup::HiddenSubvolume) {
            // Deleting the "hide" line removes the record and does not show the snapshot again.
            EXPECT_EQ(Hidden(*v), 1) << row.name;
        }
        ExpectLines(Expand(row.log, *v), row.name);
    }
}

// Entries are merged into what the caller already holds, and failures leave that untouched. A
// missing section counts as success with nothing to add, while a missing file is an error. The
// comment line of the section is not listed.
TEST_F(AttrTest, ListAddsTheSectionToTheCallersHash) {
    const Pairs mine = {{"mine", "x"}};
    struct Row {
        const char *name;
        int setup;  // 0 section file, 1 no file, 2 directory at the path
        const char *snap;
        int rc;
        int code;
        Pairs after;
        std::vector<std::string> log;
    } rows[] = {
        {"present",
         0,
         kSnap,
         0,
         0,
         {{"mine", "x"}, {"hide", "false"}, {"desc", "old"}, {"lock", "true"}},
         {}},
        {"absent section: nothing added", 0, kMissing, 0, 0, mine, {}},
        {"no metadata file", 1, kSnap, -1, ERR_SECTION_NOT_FOUND, mine, {}},
        {"directory at the metadata path",
         2,
         kSnap,
         -1,
         0,
         mine,
         {"snapshot_attr:# Failed to access metadata file on volume [VOL] [0xC000 "
          "snapshot_meta:#]"}},
    };
    for (const auto &row : rows) {
        auto v = Prepared(kSection + kOtherSection, false);
        // Setups 1 and 2 both drop the file; 2 then needs the path free for its directory.
        if (row.setup) kavitest::Shell("rm -f '" + v->metaPath() + "'");
        if (row.setup == 2) {
            ASSERT_EQ(mkdir(v->metaPath().c_str(), 0755), 0);
        }
        kavitest::Log().Clear();
        SetSentinel();
        // Released from its owner because the call takes the address of the pointer and may change
        // it.
        KAVCSzHash *p = MakeHash({{"mine", "x"}}).release();
        EXPECT_EQ(KAVIVolumeSnapAttrList(v->c_name(), row.snap, &p), row.rc) << row.name;
        // Takes ownership only after the call, so whichever pointer the call left in `p` is the
        // one that gets freed.
        kavitest::Hash hash(p);
        EXPECT_EQ(kavitest::Contents(hash.get()), row.after) << row.name;
        if (row.code) {
            EXPECT_TRUE(ErrorState(row.code, "snapshot_attr")) << row.name;
        }
        ExpectLines(Expand(row.log, *v), row.name);
    }
}

// Known keys are replaced in place and new ones appended to the section, in a single call. One bad
// value refuses the whole set: with hide=maybe, neither "desc" nor "z" reaches the file.
TEST_F(AttrTest, MultiSetMergesIntoTheSection) {
    const std::string head = std::string("[") + kSnap + "]\n";
    struct Row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> attrs;
        const char *snap;
        int rc;
        // With 0, snapshot_attr must set no code of its own. That covers the missing section too,
        // which fails here without a log line.
        int code;
        std::string after;
        // Flag of `kSnap`'s subvolume afterwards, even in the row that names the missing snapshot:
        // hide=true for that one must not hide this one.
        int hidden;
        std::vector<std::string> log;
    } rows[] = {
        {"a key of ours and one of the platform",
         {{"desc", "new"}, {KAVI_SUBVOL_KEY_UUID, "u-1"}},
         kSnap,
         0,
         0,
         head + "hide=false\n# note\ndesc=new\nlock=true\nsubvol_uuid=u-1\n" + kOtherSection,
         0,
         {}},
        {"empty set", {}, kSnap, 0, 0, kSection + kOtherSection, 0, {}},
        {"hide true hides",
         {{"desc", "x"}, {"hide", "true"}},
         kSnap,
         0,
         0,
         head + "hide=true\n# note\ndesc=x\nlock=true\n" + kOtherSection,
         1,
         {}},
        {"hide maybe refused",
         {{"desc", "x"}, {"hide", "maybe"}, {"z", "1"}},
         kSnap,
         -1,
         ERR_BAD_ARGUMENT,
         kSection + kOtherSection,
         0,
         {"snapshot_attr:# Snapshot attr set: value of hide should be true or false"}},
        {"missing section",
         {{"desc", "x"}, {"hide", "true"}},
         kMissing,
         -1,
         0,
         kSection + kOtherSection,
         0,
         {}},
    };
    for (const auto &row : rows) {
        // A real subvolume for every row, since the flag is read back even where "hide" is not in
        // the set.
        auto v = Prepared(kSection + kOtherSection);
        auto attrs = MakeHash(row.attrs);
        kavitest::Log().Clear();
        SetSentinel();
        EXPECT_EQ(KAVIVolumeSnapAttrMultiSet(v->c_name(), row.snap, attrs.get()), row.rc)
            << row.name;
        if (row.code) {
            EXPECT_TRUE(ErrorState(row.code, "snapshot_attr")) << row.name;
            EXPECT_TRUE(kavitest::SetByLastReport()) << row.name;
        } else {
            EXPECT_TRUE(kavitest::NoCodeFrom("snapshot_attr")) << row.name;
        }
        EXPECT_EQ(kavitest::ReadFile(v->metaPath()), row.after) << row.name;
        EXPECT_EQ(Hidden(*v), row.hidden) << row.name;
        ExpectLines(row.log, row.name);
    }
}

// The order is the reverse of a single set: the subvolume is changed first and the section written
// second. A failed write therefore has to undo the flag, while a failed flag change means that
// nothing is written.
TEST_F(AttrTest, MultiSetSetsTheSubvolumeBackWhenTheSectionCannotBeWritten) {
    fault::Scope faults;
    // Start for the opposite direction, where the undo has to hide the subvolume again.
    const std::string hidden = std::string("[") + kSnap + "]\nhide=true\n";
    struct Row {
        const char *name;
        std::string before;
        const char *value;
        std::function<void()> arm;
        int hiddenAfter;
        std::vector<std::string> log;
    } rows[] = {
        {"write fails: shown again",
         kSection,
         "true",
         [] { fault::Arm("KAVCFileSetSection", 1, -1, EIO, ERR_WRITE_FAILED); },
         0,
         {}},
        {"write fails: hidden again",
         hidden,
         "false",
         [] { fault::Arm("KAVCFileSetSection", 1, -1, EIO, ERR_WRITE_FAILED); },
         1,
         {}},
        {"hiding fails: nothing written",
         kSection,
         "true",
         [] { fault::Arm("KAVIBtrfsSubvolHideAttrSet", 1, -1, EIO, ERR_BTRFS_FAILED); },
         0,
         {}},
        {"setting back fails too",
         kSection,
         "true",
         [] {
             // Trace: the first flag call hides the subvolume (0 to 1), then this write fails and
             // the undo begins.
             fault::Arm("KAVCFileSetSection", 1, -1, EIO, ERR_WRITE_FAILED);
             // Armed for the second call, so the hiding itself works and the undo fails. The flag
             // stays 1 while the file still says hide=false, and the log line tells of it.
             fault::Arm("KAVIBtrfsSubvolHideAttrSet", 2, -1, EIO, ERR_BTRFS_FAILED);
         },
         1,
         {std::string("snapshot_attr:# Failed to revert snapshot(") + kSnap +
          ") to hide(false) [0x0B00 fault:#]"}},
    };
    for (const auto &row : rows) {
        auto v = Prepared(row.before);
        if (row.before == hidden) {
            // Brings the flag in line with a section that says hide=true. It must run before the
            // row's faults are armed, as it uses a function that some of them make fail.
            ASSERT_EQ(KAVIBtrfsSubvolHideAttrSet(v->snapPath(kSnap).c_str(), 1), 0);
        }
        // "desc" goes along to show that a failed call writes no part of the set, not just that it
        // leaves "hide" alone.
        auto attrs = MakeHash({{"hide", row.value}, {"desc", "x"}});
        fault::DisarmAll();
        row.arm();
        kavitest::Log().Clear();
        EXPECT_EQ(KAVIVolumeSnapAttrMultiSet(v->c_name(), kSnap, attrs.get()), -1) << row.name;
        fault::DisarmAll();
        EXPECT_EQ(Hidden(*v), row.hiddenAfter) << row.name;
        EXPECT_EQ(kavitest::ReadFile(v->metaPath()), row.before) << row.name;
        ExpectLines(row.log, row.name);
    }
}

// If the lock did not cover both the reading and the writing, one process would write back a
// section read before the other's change, and that key would vanish.
TEST_F(AttrTest, ConcurrentChangesOfOneSectionLoseNothing) {
    // One process sets single keys, the other merges sets of one key, 200 times each, at
    // the same time; each change is a read-modify-write of the same section.
    constexpr int kRounds = 200;
    kavitest::WriteMeta(vol(), kSection);
    // Starting gate: both children block on reading the pipe until no write end is open, so that
    // their loops overlap.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int n = 1; n <= 2; ++n) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must drop its inherited write end, or its own copy would keep the pipe
            // open and the read would never return.
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // released when the parent closes its end
            for (int i = 0; i < kRounds; ++i) {
                // Keys differ by process and round, "p1_0" to "p1_199" and "p2_0" to "p2_199", so
                // no change may replace another and each must be found at the end.
                const std::string key = "p" + std::to_string(n) + "_" + std::to_string(i);
                KAVCSzHash *one = KAVCSzHashAlloc(4);
                KAVCSzHashSetValue(&one, key.c_str(), "v");
                int rc = -1;
                // A contended lock may time out (a clean failure that writes nothing); a
                // caller then tries again.
                for (int tries = 0; rc != 0 && tries < 100; ++tries) {
                    // The first child uses the single set, the second the multi-set, which puts
                    // the two different write paths in competition for the lock.
                    rc = n == 1 ? KAVIVolumeSnapAttrSet(vol().c_name(), kSnap, key.c_str(), "v")
                                : KAVIVolumeSnapAttrMultiSet(vol().c_name(), kSnap, one);
                    // Anything but a lock timeout is a real error and ends the retries at once;
                    // `rc` stays nonzero and the child exits with failure.
                    if (rc != 0 && KAVCErrGet() != ERR_LOCK_TIMEOUT) break;
                }
                KAVCSzHashFree(one);
                // Exit status 11 or 12 tells the parent which child failed. `_exit` skips the exit
                // handlers and stdio flushing inherited from the test process.
                if (rc != 0) _exit(10 + n);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    // Closing the last write end gives both children end of file and lets them go; it has to come
    // after both forks.
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    KAVCSzHash *p = KAVCSzHashAlloc(1024);
    ASSERT_EQ(KAVIVolumeSnapAttrList(vol().c_name(), kSnap, &p), 0);
    kavitest::Hash hash(p);
    const Pairs got = kavitest::Contents(hash.get());
    // The three keys of `kSection` plus two times 200 new ones: 403.
    EXPECT_EQ(got.size(), 3u + 2 * kRounds);
    for (int n = 1; n <= 2; ++n) {
        for (int i = 0; i < kRounds; ++i) {
            const std::string key = "p" + std::to_string(n) + "_" + std::to_string(i);
            EXPECT_EQ(got.count(key), 1u) << key << " lost";
        }
    }
    // An old value must come through the 400 rewrites unchanged.
    EXPECT_EQ(got.at("desc"), "old");
}

// The file is line-based, so such texts would be read back as something else. Key "a=b" with value
// "v" would give the line "a=b=v", which splits at the first '=' into key "a" and value "b=v"; a
// newline would start a line of its own.
TEST_F(AttrTest, TextsThatALineCannotHoldAreRefused) {
    struct Row {
        const char *name;
        std::string key, value;
        // The condition as it appears in the log, which shows whether the key or the value was
        // refused. The multi-set logs one condition for both.
        const char *setCondition;
    } rows[] = {
        {"newline in value", "desc", "two\nlines", "IsSafeAttrValue(szValue)"},
        {"carriage return in value", "desc", "a\rb", "IsSafeAttrValue(szValue)"},
        {"equals in key", "a=b", "v", "IsSafeAttrKey(szAttr)"},
        {"empty key", "", "v", "IsSafeAttrKey(szAttr)"},
        {"key like a head", "[x", "v", "IsSafeAttrKey(szAttr)"},
        {"key like a comment", "#x", "v", "IsSafeAttrKey(szAttr)"},
        {"key like the other comment", ";x", "v", "IsSafeAttrKey(szAttr)"},
        {"newline in key", "a\nb", "v", "IsSafeAttrKey(szAttr)"},
    };
    // One volume serves all rows, because no row may change it; a change by one would show in the
    // checks of the next as well.
    auto v = Prepared(kSection + kOtherSection);
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        SetSentinel();
        EXPECT_EQ(KAVIVolumeSnapAttrSet(v->c_name(), kSnap, row.key.c_str(), row.value.c_str()), -1)
            << row.name;
        EXPECT_TRUE(ErrorState(ERR_BAD_ARGUMENT, "snapshot_attr")) << row.name;
        ExpectLines(
            {std::string("snapshot_attr:# Invaild Argument (") + row.setCondition + ")=[0]"},
            row.name);

        // With "hide" in the set: the subvolume is not touched either.
        auto attrs = MakeHash({{"hide", "true"}, {row.key, row.value}});
        kavitest::Log().Clear();
        EXPECT_EQ(KAVIVolumeSnapAttrMultiSet(v->c_name(), kSnap, attrs.get()), -1) << row.name;
        EXPECT_TRUE(ErrorState(ERR_BAD_ARGUMENT, "snapshot_attr")) << row.name;
        ExpectLines({"snapshot_attr:# Invaild Argument (IsSafeAttrs(pAttrHash))=[0]"}, row.name);

        EXPECT_EQ(kavitest::ReadFile(v->metaPath()), kSection + kOtherSection) << row.name;
        EXPECT_EQ(Hidden(*v), 0) << row.name;
    }
    // Refusal comes before locking, in the single set and in the multi-set.
    EXPECT_FALSE(kavitest::Exists(kavitest::kMetaLockDir));
}

// The work is done by the time the lock is released, so a failing release may add a log line but
// must not turn a success into an error.
TEST_F(AttrTest, AFailedReleaseIsLoggedAndChangesNoResult) {
    fault::Scope faults;
    char value[16];
    auto attrs = MakeHash({{"desc", "merged"}});
    struct Row {
        const char *name;
        // Takes the volume as an argument because each row runs on one made later, inside the
        // loop.
        std::function<int(const Volume &)> call;
        int rc;
    } rows[] = {
        {"get",
         [&](const Volume &v) {
             return KAVIVolumeSnapAttrGet(v.c_name(), kSnap, "desc", value, 16);
         },
         0},
        {"set",
         [](const Volume &v) { return KAVIVolumeSnapAttrSet(v.c_name(), kSnap, "desc", "n"); }, 0},
        {"delete",
         [](const Volume &v) { return KAVIVolumeSnapAttrDelete(v.c_name(), kSnap, "desc"); }, 0},
        {"delete, absent key",
         [](const Volume &v) { return KAVIVolumeSnapAttrDelete(v.c_name(), kSnap, "x"); }, -1},
        {"list",
         [](const Volume &v) {
             // The wrapper owns the hash and hands out the address of its pointer, so the hash is
             // freed when the lambda returns, even if the call changed the pointer.
             kavitest::Hash hash(KAVCSzHashAlloc(8));
             return KAVIVolumeSnapAttrList(v.c_name(), kSnap, hash.address());
         },
         0},
        {"multi-set",
         [&](const Volume &v) {
             return KAVIVolumeSnapAttrMultiSet(v.c_name(), kSnap, attrs.get());
         },
         0},
    };
    for (const auto &row : rows) {
        // Each on a volume of its own: the release that fails leaves that lock held.
        auto v = Prepared(kSection, false);
        fault::DisarmAll();
        // The injected return value is 0 here and not -1, as this function reports failure with 0.
        fault::Arm("KAVCFileUnlockByFile", 1, 0, EIO, ERR_LOCK_FAILED);
        kavitest::Log().Clear();
        // Equals the result without the fault; the -1 for the absent key comes from the delete
        // itself.
        EXPECT_EQ(row.call(*v), row.rc) << row.name;
        ExpectLines(Expand({"snapshot_attr:# fail to KAVCFileUnlockByFile of volume(VOL) "
                            "metadata[0x0600 fault:#]"},
                           *v),
                    row.name);
        // Clears away the lock still held, and its directory, whose absence another test checks.
        kavitest::Shell("rm -rf /run/lock/volumesnap");
    }
}

// Arguments are checked before anything is opened, created or locked. Set, get and multi-set log
// the condition that failed; delete and list refuse silently.
TEST_F(AttrTest, RefusedArgumentsTouchNothing) {
    // A bare volume with no snapshot directory or metadata, so anything a refused call creates
    // stands out.
    auto v = std::make_unique<Volume>(kavitest::UniqueVolumeName());
    const char *vn = v->c_name();
    char value[16];
    auto attrs = MakeHash({{"desc", "d"}});
    KAVCSzHash *p = MakeHash({}).release();
    // `p` and `hash` hold the same pointer. That works because the list calls given `&p` are
    // refused before they could change it.
    kavitest::Hash hash(p);
    struct Row {
        const char *name;
        std::function<int()> call;
        // Compared as text, so the spelling counts: some conditions are logged with NULL expanded
        // to ((void *)0), others with NULL or 0 as written. Rewording a check in the library means
        // changing it here.
        const char *condition;  // logged form; nullptr: silent
    } rows[] = {
        {"get, null volume", [&] { return KAVIVolumeSnapAttrGet(nullptr, kSnap, "k", value, 16); },
         "((void *)0) != szVolName"},
        {"get, parent volume", [&] { return KAVIVolumeSnapAttrGet("..", kSnap, "k", value, 16); },
         "IsSafeName(szVolName)"},
        {"get, null snapshot", [&] { return KAVIVolumeSnapAttrGet(vn, nullptr, "k", value, 16); },
         "((void *)0) != szSnapName"},
        {"get, nested snapshot", [&] { return KAVIVolumeSnapAttrGet(vn, "a/b", "k", value, 16); },
         "IsSafeName(szSnapName)"},
        {"get, null key", [&] { return KAVIVolumeSnapAttrGet(vn, kSnap, nullptr, value, 16); },
         "((void *)0) != szAttr"},
        {"get, null buffer", [&] { return KAVIVolumeSnapAttrGet(vn, kSnap, "k", nullptr, 16); },
         "NULL != szValue"},
        {"set, null volume", [&] { return KAVIVolumeSnapAttrSet(nullptr, kSnap, "k", "v"); },
         "((void *)0) != szVolName"},
        {"set, empty volume", [&] { return KAVIVolumeSnapAttrSet("", kSnap, "k", "v"); },
         "IsSafeName(szVolName)"},
        {"set, null snapshot", [&] { return KAVIVolumeSnapAttrSet(vn, nullptr, "k", "v"); },
         "((void *)0) != szSnapName"},
        {"set, dot snapshot", [&] { return KAVIVolumeSnapAttrSet(vn, ".", "k", "v"); },
         "IsSafeName(szSnapName)"},
        {"set, snapshot with a newline",
         [&] { return KAVIVolumeSnapAttrSet(vn, "a\nb", "k", "v"); }, "IsSectionName(szSnapName)"},
        {"set, null key", [&] { return KAVIVolumeSnapAttrSet(vn, kSnap, nullptr, "v"); },
         "((void *)0) != szAttr"},
        {"set, null value", [&] { return KAVIVolumeSnapAttrSet(vn, kSnap, "k", nullptr); },
         "NULL != szValue"},
        {"delete, null volume", [&] { return KAVIVolumeSnapAttrDelete(nullptr, kSnap, "k"); },
         nullptr},
        {"delete, null snapshot", [&] { return KAVIVolumeSnapAttrDelete(vn, nullptr, "k"); },
         nullptr},
        {"delete, null key", [&] { return KAVIVolumeSnapAttrDelete(vn, kSnap, nullptr); }, nullptr},
        {"delete, parent snapshot", [&] { return KAVIVolumeSnapAttrDelete(vn, "..", "k"); },
         nullptr},
        {"list, null volume", [&] { return KAVIVolumeSnapAttrList(nullptr, kSnap, &p); }, nullptr},
        {"list, null snapshot", [&] { return KAVIVolumeSnapAttrList(vn, nullptr, &p); }, nullptr},
        {"list, null hash address", [&] { return KAVIVolumeSnapAttrList(vn, kSnap, nullptr); },
         nullptr},
        {"list, nested volume", [&] { return KAVIVolumeSnapAttrList("a/b", kSnap, &p); }, nullptr},
        {"multi-set, null volume",
         [&] { return KAVIVolumeSnapAttrMultiSet(nullptr, kSnap, attrs.get()); },
         "((void *)0) != szVolName"},
        {"multi-set, dot volume",
         [&] { return KAVIVolumeSnapAttrMultiSet(".", kSnap, attrs.get()); },
         "IsSafeName(szVolName)"},
        {"multi-set, null snapshot",
         [&] { return KAVIVolumeSnapAttrMultiSet(vn, nullptr, attrs.get()); },
         "((void *)0) != szSnapName"},
        {"multi-set, nested snapshot",
         [&] { return KAVIVolumeSnapAttrMultiSet(vn, "../x", attrs.get()); },
         "IsSafeName(szSnapName)"},
        {"multi-set, snapshot with a bracket",
         [&] { return KAVIVolumeSnapAttrMultiSet(vn, "[x]", attrs.get()); },
         "IsSectionName(szSnapName)"},
        {"multi-set, null set", [&] { return KAVIVolumeSnapAttrMultiSet(vn, kSnap, nullptr); },
         "0 != pAttrHash"},
    };
    // Taken once the volume exists, so the later comparison shows just what the calls did.
    const std::vector<std::string> rootBefore = kavitest::ListDir(v->root());
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        SetSentinel();
        kavitest::ExpectRefused(row.call(), "snapshot_attr", row.condition, row.name);
    }
    EXPECT_EQ(kavitest::ListDir(v->root()), rootBefore);
    // The refused lists added nothing to the caller's hash.
    EXPECT_EQ(hash->nItem, 0);
    EXPECT_FALSE(kavitest::Exists("/run/lock/volumesnap"));
}

}  // namespace
