// SPDX-License-Identifier: LGPL-2.1-or-later
// The metadata file of a volume and its whole sections, on real btrfs volumes of the
// sandbox: finding and creating the file, adding and removing sections.
#include <errno.h>
#include <fault.h>
#include <kavistorage.h>
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kavitest_util.h"

namespace {

using kavitest::ErrorState;
using kavitest::ExpectLines;
using kavitest::MakeHash;
using kavitest::ModeUnderUmask;
using kavitest::SetSentinel;

// Checks the three operations on a volume's metadata file: finding or creating it, adding a
// section, and removing one. Adding builds on the first, so it can start from a volume without a
// snapshot directory, while removing needs a file that is already there. The tests bring a volume
// into a known state, make the call, then compare the return value, the log and the file's exact
// text, so that a failed call is also shown to have changed nothing. Adding, and removing when
// asked to, take a lock kept below /run/lock/volumesnap, which some tests block or wipe.
constexpr char kSnapA[] = "GMT-2024.01.01-00.00.01";
constexpr char kSnapB[] = "GMT-2024.01.01-00.00.02";

class MetaTest : public kavitest::SandboxTest {};

// Starts from a volume without even a snapshot directory, so one add has to make the subvolume,
// the file and the section. Attributes are expected in the order in which they were put into the
// set: hide, desc, lock.
TEST_F(MetaTest, FirstSectionCreatesDirectoryAndFileThenSectionsFollow) {
    ASSERT_FALSE(kavitest::Exists(vol().snapDir()));
    auto attrs = MakeHash({{"hide", "false"}, {"desc", "first one"}, {"lock", "true"}});
    EXPECT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), kSnapA, attrs.get()), 0);

    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapDir().c_str()), 1);
    struct stat st {};
    ASSERT_EQ(lstat(vol().metaPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the file must have
    // exactly rw-r--r-- and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // whatever the umask
    const std::string first =
        std::string("[") + kSnapA + "]\nhide=false\ndesc=first one\nlock=true\n";
    EXPECT_EQ(kavitest::ReadFile(vol().metaPath()), first);
    // The caller's set is read, not changed.
    EXPECT_EQ(kavitest::Contents(attrs.get()),
              (kavitest::Pairs{{"hide", "false"}, {"desc", "first one"}, {"lock", "true"}}));

    // Later sections go after the first; an empty set gives a head alone.
    auto second = MakeHash({{"desc", "second"}});
    EXPECT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), kSnapB, second.get()), 0);
    auto none = MakeHash({});
    EXPECT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), "GMT-2024.01.01-00.00.03", none.get()),
              0);
    EXPECT_EQ(kavitest::ReadFile(vol().metaPath()),
              first + "[" + kSnapB + "]\ndesc=second\n[GMT-2024.01.01-00.00.03]\n");
    // The log is not cleared between the three adds, so this one check requires all of them to be
    // silent.
    ExpectLines({});
}

// Adding is not an update: for a name already in the file the new attributes are neither merged
// nor swapped in. The section kSnapB keeps x=1, and the comment line in the section before it
// survives as well.
TEST_F(MetaTest, AddOfPresentSectionIsRefusedAndLeavesItUnchanged) {
    const std::string before =
        std::string("[") + kSnapA + "]\nhide=false\n# note\ndesc=kept\n[" + kSnapB + "]\nx=1\n";
    kavitest::WriteMeta(vol(), before);
    auto attrs = MakeHash({{"desc", "replaced"}, {"hide", "true"}});
    SetSentinel();
    EXPECT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), kSnapB, attrs.get()), -1);
    EXPECT_TRUE(ErrorState(ERR_SECTION_EXISTS, "snapshot_meta"));
    EXPECT_TRUE(kavitest::SetByLastReport());
    ExpectLines({std::string("snapshot_meta:# Failed to add section [") + kSnapB + "] to file [" +
                 vol().metaPath() + "], because section is exist.[0x2300 snapshot_meta:#]"});
    EXPECT_EQ(kavitest::ReadFile(vol().metaPath()), before);
}

// Three places where an add can fail: writing the section, taking the lock and creating the file.
// Each must give -1 and leave no text in the metadata file.
TEST_F(MetaTest, AddFailuresReportAndWriteNothing) {
    fault::Scope faults;
    struct Row {
        const char *name;
        std::function<void()> prepare;
        std::string line;  // the last log line, by prefix
    } rows[] = {
        {"platform write fails",
         [] { fault::Arm("KAVCFileAddSection", 1, -1, EIO, ERR_WRITE_FAILED); },
         std::string("snapshot_meta:# Failed to add section [") + kSnapA + "] to file [" +
             vol().metaPath() + "][0x0400 fault:#]"},
        {"lock cannot be taken",
         [&] {
             // A directory where the lock file belongs: nothing can be locked there.
             kavitest::Shell(
                 "rm -rf /run/lock/volumesnap; mkdir -p "
                 "/run/lock/volumesnap/volumesnap_meta_lock/" +
                 vol().name() + ".lock");
         },
         ""},
        // Last: a read-only snapshot directory, where the file cannot be created, for real.
        {"file cannot be created",
         [&] {
             // The directory planted by the previous row still blocks the lock here, so the
             // expected line also shows that creating the file is tried before the lock.
             kavitest::Shell("rm -f '" + vol().metaPath() + "'");
             // A read-only subvolume refuses writes even from root, which permission bits on a
             // directory would not do.
             ASSERT_EQ(KAVIBtrfsSubvolReadOnlySet(vol().snapDir().c_str(), 1), 0);
         },
         "snapshot_meta:# Failed to create metadata file on volume [" + vol().name() +
             "] [0x0C00 snapshot_meta:#]"},
    };
    kavitest::MakeSnapDir(vol());
    for (const auto &row : rows) {
        fault::DisarmAll();
        // The file is put back empty before prepare runs, so any text found after the call was
        // written by that call.
        kavitest::WriteFile(vol().metaPath(), "");
        row.prepare();
        kavitest::Log().Clear();
        auto attrs = MakeHash({{"desc", "d"}});
        EXPECT_EQ(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), kSnapA, attrs.get()), -1)
            << row.name;
        std::vector<std::string> lines = kavitest::LogLines();
        // An empty line means that nothing at all may be logged. Otherwise the last entry alone is
        // compared, because a lower function may log first: a failed creation gives its own line
        // before the one about the volume.
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty()) << row.name << "\n" << kavitest::Log().Dump();
        } else {
            ASSERT_FALSE(lines.empty()) << row.name;
            EXPECT_EQ(lines.back(), row.line) << row.name << "\n" << kavitest::Log().Dump();
        }
        EXPECT_EQ(kavitest::ReadFile(vol().metaPath()), "") << row.name;
    }
    // Undoes the last row, so that the read-only state does not outlast the test.
    EXPECT_EQ(KAVIBtrfsSubvolReadOnlySet(vol().snapDir().c_str(), 0), 0);
}

// Each row gets a volume of its own in one of seven starting states. The result is 1 when the file
// is there afterwards, 0 when it is not, and -1 when something other than a regular file occupies
// the path. A failed creation therefore gives 0, the same as not asking for one, and the error
// state tells the two apart.
TEST_F(MetaTest, GetOrCreateFindsCreatesOrRefuses) {
    // The state of the snapshot directory and the metadata path before the call. FileInPlainDir
    // differs from FileWithContent in that its directory comes from mkdir and is no btrfs
    // subvolume; an existing file must be found there as well.
    enum class Before {
        Nothing,
        SnapDir,
        FileWithContent,
        DirAtFile,
        FileInPlainDir,
        ReadOnly,
        DanglingLink
    };
    struct Row {
        const char *name;
        Before before;
        // Any nonzero value asks for creation, which is why one row passes 7.
        int blCreate;
        int rc;
        int code;             // error state afterwards (0: none set by this module)
        std::string content;  // what the metadata path holds afterwards ("-": nothing, "/": a dir)
        std::vector<std::string> log;  // META: the row's metadata file path
    } rows[] = {
        {"nothing, no creation", Before::Nothing, 0, 0, 0, "-", {}},
        {"nothing, creation", Before::Nothing, 1, 1, 0, "", {}},
        {"directory only, no creation", Before::SnapDir, 0, 0, 0, "-", {}},
        {"directory only, creation", Before::SnapDir, 7, 1, 0, "", {}},
        // Another process created it first: never truncated.
        {"file present, creation", Before::FileWithContent, 1, 1, 0, "[S]\nk=v\n", {}},
        {"file present, no creation", Before::FileWithContent, 0, 1, 0, "[S]\nk=v\n", {}},
        {"directory at the path, no creation",
         Before::DirAtFile,
         0,
         -1,
         ERR_NOT_REGULAR_FILE,
         "/",
         {}},
        {"directory at the path, creation",
         Before::DirAtFile,
         1,
         -1,
         ERR_NOT_REGULAR_FILE,
         "/",
         {}},
        {"file inside a plain directory", Before::FileInPlainDir, 0, 1, 0, "[S]\nk=v\n", {}},
        {"read-only directory, creation",
         Before::ReadOnly,
         1,
         0,
         ERR_CREATE_FAILED,
         "-",
         {"snapshot_meta:# Failed to create [META]"}},
        // A link planted at the path is never followed to create a file elsewhere.
        {"dangling link at the path, creation",
         Before::DanglingLink,
         1,
         0,
         ERR_CREATE_FAILED,
         "-",
         {"snapshot_meta:# Failed to create [META]"}},
    };
    for (const auto &row : rows) {
        kavitest::Volume v(kavitest::UniqueVolumeName());
        switch (row.before) {
            case Before::Nothing:
                break;
            case Before::SnapDir:
                kavitest::MakeSnapDir(v);
                break;
            case Before::FileWithContent:
                kavitest::WriteMeta(v, "[S]\nk=v\n");
                break;
            case Before::DirAtFile:
                kavitest::MakeSnapDir(v);
                ASSERT_EQ(mkdir(v.metaPath().c_str(), 0755), 0);
                break;
            case Before::FileInPlainDir:
                ASSERT_EQ(mkdir(v.snapDir().c_str(), 0755), 0);
                kavitest::WriteFile(v.metaPath(), "[S]\nk=v\n");
                break;
            case Before::ReadOnly:
                kavitest::MakeSnapDir(v);
                ASSERT_EQ(KAVIBtrfsSubvolReadOnlySet(v.snapDir().c_str(), 1), 0);
                break;
            case Before::DanglingLink:
                kavitest::MakeSnapDir(v);
                // The target does not exist. An open that creates files and follows links would
                // make /tmp/planted-meta, and the check further down looks for just that.
                ASSERT_EQ(symlink("/tmp/planted-meta", v.metaPath().c_str()), 0);
                break;
        }
        // Taken after the row's setup, so a later difference can come from the call alone.
        const std::vector<std::string> rootBefore = kavitest::ListDir(v.root());
        kavitest::Log().Clear();
        SetSentinel();
        char path[4096] = "";
        EXPECT_EQ(VolumeSnapMetaGetOrCreateFile(v.c_name(), path, sizeof(path), row.blCreate),
                  row.rc)
            << row.name;
        // The path is filled in for every row, also when the result is 0 or -1, so callers can
        // name the file in their messages.
        EXPECT_EQ(path, v.metaPath()) << row.name;
        if (row.code) {
            EXPECT_TRUE(ErrorState(row.code, "snapshot_meta")) << row.name;
        }
        if (!row.code) {
            EXPECT_TRUE(kavitest::NoCodeFrom("snapshot_meta")) << row.name;
        }
        std::vector<std::string> log = row.log;
        for (auto &line : log) {
            // The table is built before the row's volume exists, so its path cannot be written
            // there. META is swapped for it here; 4 is the length of that word.
            if (size_t at = line.find("META"); at != std::string::npos) {
                line.replace(at, 4, v.metaPath());
            }
        }
        ExpectLines(log, row.name);
        if (row.content == "-") {
            // For the dangling link the path still exists, as the link itself must stay in place.
            // In the other rows marked "-" nothing may be there.
            EXPECT_EQ(kavitest::Exists(v.metaPath()), row.before == Before::DanglingLink)
                << row.name;
            EXPECT_FALSE(kavitest::Exists("/tmp/planted-meta")) << row.name;
        } else if (row.content == "/") {
            EXPECT_TRUE(kavitest::IsDir(v.metaPath())) << row.name;
        } else {
            EXPECT_EQ(kavitest::ReadFile(v.metaPath()), row.content) << row.name;
        }
        // Only a call that was asked to create and succeeded must leave a subvolume behind. The
        // others, among them the row with the plain directory, must leave the volume's root
        // listing as it was.
        if (row.blCreate && row.rc == 1) {
            EXPECT_EQ(KAVIBtrfsIsSubVol(v.snapDir().c_str()), 1) << row.name;
        } else {
            EXPECT_EQ(kavitest::ListDir(v.root()), rootBefore) << row.name;
        }
        // Made writable again before v goes out of scope at the end of this pass.
        if (row.before == Before::ReadOnly) KAVIBtrfsSubvolReadOnlySet(v.snapDir().c_str(), 0);
    }
}

// Eight children are held at a pipe and let go together, so that their first adds overlap as far
// as possible. Afterwards the file must hold all eight sections.
TEST_F(MetaTest, ConcurrentFirstAddsKeepEverySection) {
    // Processes that all find no file yet, create it and add their section at once: no
    // creator may truncate a file another one has written to already.
    constexpr int kProcesses = 8;
    // Nothing is ever written to this pipe. The children block in read until the last write end is
    // closed, and end of file is the starting signal.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child inherits a write end of its own. If it stayed open, read would not reach
            // end of file, and the children would wait for good.
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // released when the parent closes its end
            // With i from 0 to 7 the single digit completes a two-digit seconds field, giving
            // 00.00.00 to 00.00.07 and so eight different section names.
            std::string snap = "GMT-2024.01.01-00.00.0" + std::to_string(i);
            KAVCSzHash *attrs = KAVCSzHashAlloc(8);
            KAVCSzHashSetValue(&attrs, "desc", snap.c_str());
            // _exit skips destructors and exit handlers, so a child does not tear down the fixture
            // it shares with its parent. The exit status carries the result back: 0 for success, 1
            // for a failed add.
            _exit(KAVIVolumeSnapMetaSectionAdd(vol().c_name(), snap.c_str(), attrs) == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    // Closing the parent's write end releases the children, so this must come after all forks and
    // before the waiting, which would otherwise not end.
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string content = kavitest::ReadFile(vol().metaPath());
    for (int i = 0; i < kProcesses; ++i) {
        std::string snap = "GMT-2024.01.01-00.00.0" + std::to_string(i);
        // Each section is searched for as one unbroken piece, head and attribute together, so
        // interleaved writes are caught too. The order of the sections is left open, since it
        // depends on which child gets the lock first.
        EXPECT_NE(content.find("[" + snap + "]\ndesc=" + snap + "\n"), std::string::npos)
            << snap << " lost:\n"
            << content;
    }
}

// A section reaches from its head to the next head, comment lines included: removing kSnapB takes
// "# kept" along and leaves a + tail, while removing kSnapA leaves b with its comment untouched.
TEST_F(MetaTest, RemoveSection) {
    const std::string a = std::string("[") + kSnapA + "]\nhide=false\n";
    const std::string b = std::string("[") + kSnapB + "]\n# kept\ndesc=b\n";
    const std::string tail = "[GMT-2024.01.01-00.00.03]\nx=y\n";
    struct Row {
        const char *name;
        const char *snap;
        int blLock;
        // Set when the file is to be missing rather than empty. Removing must not create it,
        // unlike adding.
        bool noFile;
        int rc;
        // 0 for the absent section although the call fails: the error there is set by
        // section_file, as the expected log line shows, and this module does not replace it.
        int code;
        std::string after;
        std::vector<std::string> log;
    } rows[] = {
        {"present, locking", kSnapB, 1, false, 0, 0, a + tail, {}},
        {"present, caller holds the lock", kSnapA, 0, false, 0, 0, b + tail, {}},
        {"absent",
         "GMT-2030.01.01-00.00.00",
         1,
         false,
         -1,
         0,
         a + b + tail,
         {"snapshot_meta:# Failed to remove section: GMT-2030.01.01-00.00.00 from " +
          vol().metaPath() + " [0x2200 section_file:*"}},
        {"no metadata file",
         kSnapA,
         1,
         true,
         -1,
         ERR_ACCESS_FAILED,
         "",
         {std::string("snapshot_meta:# Can't access metadata file ") + kavitest::kSentinelSuffix}},
    };
    for (const auto &row : rows) {
        if (row.noFile) {
            kavitest::Shell("rm -f '" + vol().metaPath() + "'");
        } else {
            kavitest::WriteMeta(vol(), a + b + tail);
        }
        kavitest::Log().Clear();
        SetSentinel();
        EXPECT_EQ(VolumeSnapMetaSectionDel(vol().c_name(), row.snap, row.blLock), row.rc)
            << row.name;
        if (row.code) {
            EXPECT_TRUE(ErrorState(row.code, "snapshot_meta")) << row.name;
        }
        if (row.code) {
            EXPECT_TRUE(kavitest::SetByLastReport()) << row.name;
        }
        ExpectLines(row.log, row.name);
        EXPECT_EQ(kavitest::ReadFile(vol().metaPath()), row.after) << row.name;
    }
}

// The outcome is fixed before the lock is released, so a failed release changes neither 0 for a
// done add or remove nor -1 for a section that was not there.
TEST_F(MetaTest, AFailedReleaseIsLoggedAndChangesNoResult) {
    fault::Scope faults;
    auto attrs = MakeHash({{"desc", "d"}});
    struct Row {
        const char *name;
        std::function<int()> call;
        int rc;
        std::string after;
    } rows[] = {
        {"add", [&] { return KAVIVolumeSnapMetaSectionAdd(vol().c_name(), kSnapB, attrs.get()); },
         0, std::string("[") + kSnapA + "]\n[" + kSnapB + "]\ndesc=d\n"},
        {"remove", [&] { return VolumeSnapMetaSectionDel(vol().c_name(), kSnapA, 1); }, 0, ""},
        {"remove, absent", [&] { return VolumeSnapMetaSectionDel(vol().c_name(), kSnapB, 1); }, -1,
         std::string("[") + kSnapA + "]\n"},
    };
    for (const auto &row : rows) {
        kavitest::WriteMeta(vol(), std::string("[") + kSnapA + "]\n");
        // The release that fails leaves the lock held: start afresh each time.
        kavitest::Shell("rm -rf /run/lock/volumesnap");
        fault::DisarmAll();
        fault::Arm("KAVCFileUnlockByFile", 1, 0, EIO, ERR_LOCK_FAILED);
        kavitest::Log().Clear();
        EXPECT_EQ(row.call(), row.rc) << row.name;
        EXPECT_EQ(kavitest::ReadFile(vol().metaPath()), row.after) << row.name;
        std::vector<std::string> lines = kavitest::LogLines();
        // Only the last line is compared, because removing an absent section logs its own failure
        // before the release is tried.
        ASSERT_FALSE(lines.empty()) << row.name;
        EXPECT_EQ(lines.back(), "snapshot_meta:# fail to KAVCFileUnlockByFile of volume(" +
                                    vol().name() + ") metadata[0x0600 fault:#]")
            << row.name;
    }
}

// Adding logs the condition that failed, while finding or creating the file and removing a section
// refuse silently. A bracket is barred from snapshot names because a]b would give the head [a]b],
// which can be read as ending after a.
TEST_F(MetaTest, RefusedArgumentsTouchNothing) {
    char path[64];
    auto attrs = MakeHash({{"desc", "d"}});
    // A slash would let a volume name reach into a directory of the volume, here its own snapshot
    // directory.
    const std::string nested = vol().name() + "/@volumesnap";
    struct Row {
        const char *name;
        std::function<int()> call;
        const char *condition;  // logged form; nullptr: silent
    } rows[] = {
        {"get, null volume",
         [&] { return VolumeSnapMetaGetOrCreateFile(nullptr, path, sizeof(path), 1); }, nullptr},
        {"get, null buffer",
         [&] { return VolumeSnapMetaGetOrCreateFile(vol().c_name(), nullptr, 64, 1); }, nullptr},
        {"get, empty buffer",
         [&] { return VolumeSnapMetaGetOrCreateFile(vol().c_name(), path, 0, 1); }, nullptr},
        {"get, parent name", [&] { return VolumeSnapMetaGetOrCreateFile("..", path, 64, 1); },
         nullptr},
        {"get, nested name",
         [&] { return VolumeSnapMetaGetOrCreateFile(nested.c_str(), path, 64, 1); }, nullptr},
        {"add, null volume",
         [&] { return KAVIVolumeSnapMetaSectionAdd(nullptr, kSnapA, attrs.get()); },
         "((void *)0) != szVolName"},
        {"add, empty volume", [&] { return KAVIVolumeSnapMetaSectionAdd("", kSnapA, attrs.get()); },
         "IsSafeName(szVolName)"},
        {"add, null snapshot",
         [&] { return KAVIVolumeSnapMetaSectionAdd(vol().c_name(), nullptr, attrs.get()); },
         "((void *)0) != szSnapName"},
        {"add, snapshot with a slash",
         [&] { return KAVIVolumeSnapMetaSectionAdd(vol().c_name(), "../x", attrs.get()); },
         "IsSafeName(szSnapName)"},
        {"add, snapshot with a bracket",
         [&] { return KAVIVolumeSnapMetaSectionAdd(vol().c_name(), "a]b", attrs.get()); },
         "IsSectionName(szSnapName)"},
        {"add, null set",
         [&] { return KAVIVolumeSnapMetaSectionAdd(vol().c_name(), kSnapA, nullptr); },
         "NULL != pshHash"},
        {"remove, null volume", [&] { return VolumeSnapMetaSectionDel(nullptr, kSnapA, 1); },
         nullptr},
        {"remove, null snapshot",
         [&] { return VolumeSnapMetaSectionDel(vol().c_name(), nullptr, 1); }, nullptr},
        {"remove, dot snapshot", [&] { return VolumeSnapMetaSectionDel(vol().c_name(), ".", 1); },
         nullptr},
        {"remove, dot volume", [&] { return VolumeSnapMetaSectionDel(".", kSnapA, 1); }, nullptr},
    };
    const std::vector<std::string> rootBefore = kavitest::ListDir(vol().root());
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        SetSentinel();
        kavitest::ExpectRefused(row.call(), "snapshot_meta", row.condition, row.name);
    }
    EXPECT_EQ(kavitest::ListDir(vol().root()), rootBefore);
    // The lock directory is absent as well, so arguments are checked before any lock is taken.
    EXPECT_FALSE(kavitest::Exists("/run/lock/volumesnap"));
}

// Each pair would come back from the file as something else: "two\nlines" would spill onto a
// second line, the key a=b with value v would give a=b=v, and [x or #x would start a line like a
// head or a comment.
TEST_F(MetaTest, AttributesThatALineCannotHoldAreRefused) {
    const std::string before = std::string("[") + kSnapA + "]\nhide=false\n";
    struct Row {
        const char *name;
        std::string key, value;
    } rows[] = {
        {"newline in value", "desc", "two\nlines"},
        {"carriage return in value", "desc", "a\rb"},
        {"equals in key", "a=b", "v"},
        {"empty key", "", "v"},
        {"key like a head", "[x", "v"},
        {"key like a comment", "#x", "v"},
        {"key like the other comment", ";x", "v"},
        {"newline in key", "a\nb", "v"},
    };
    for (const auto &row : rows) {
        // Two targets per row: v has no snapshot directory, so a check made too late would show as
        // a new directory, and w has a file, where it would show as changed text.
        kavitest::Volume v(kavitest::UniqueVolumeName());
        kavitest::Volume w(kavitest::UniqueVolumeName());
        kavitest::WriteMeta(w, before);
        // A good attribute goes in along with the bad one. The set is refused as a whole, not
        // written without the bad part.
        auto attrs = MakeHash({{"desc", "fine"}, {row.key, row.value}});
        for (kavitest::Volume *target : {&v, &w}) {
            kavitest::Log().Clear();
            SetSentinel();
            // kSnapB is not in w's file, so a refusal cannot come from a section that is already
            // present.
            EXPECT_EQ(KAVIVolumeSnapMetaSectionAdd(target->c_name(), kSnapB, attrs.get()), -1)
                << row.name;
            EXPECT_TRUE(ErrorState(ERR_BAD_ARGUMENT, "snapshot_meta")) << row.name;
            ExpectLines({"snapshot_meta:# Invaild Argument (IsSafeAttrs(pshHash))=[0]"}, row.name);
        }
        // Nothing created on a fresh volume, the file byte-identical on the other.
        EXPECT_FALSE(kavitest::Exists(v.snapDir())) << row.name;
        EXPECT_EQ(kavitest::ReadFile(w.metaPath()), before) << row.name;
    }
}

}  // namespace
