// SPDX-License-Identifier: LGPL-2.1-or-later
// The read-modify-write of one section: the edit sees the section's keys, the result lands
// in place, at the end or removes the section, an unchanged or aborted edit writes nothing,
// and a failed write leaves the file as it was.
#include <fault.h>
#include <kavicore.h>
#include <kavitest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core_file_test.h"
#include "kavitest_util.h"

namespace {

using kavitest::Dump;
using kavitest::Exists;
using kavitest::ListDir;
using kavitest::ReadFile;
using kavitest::WriteFile;

constexpr char kBase[] =
    "; leading comment\n"
    "[s1]\n"
    "a=1\n"
    "# note\n"
    "b=2\n"
    "a=3\n"
    "[s2]\n"
    "c=3";

using Edit = std::function<int(KAVCSzHash **)>;

// Hands the edit to the update and remembers what it was given.
struct Probe {
    Edit edit;
    int calls = 0;
    std::string seen = {};
    static int Run(KAVCSzHash **ppHash, void *pCtx) {
        auto *p = static_cast<Probe *>(pCtx);
        ++p->calls;
        p->seen = Dump(*ppHash);
        return p->edit(ppHash);
    }
};

Edit Set(const char *k, const char *v) {
    return [=](KAVCSzHash **pp) { return KAVCSzHashSetValue(pp, k, v) < 0 ? -1 : 0; };
}
Edit Remove(std::vector<const char *> keys) {
    return [=](KAVCSzHash **pp) {
        for (const char *k : keys) KAVCSzHashRemoveKey(*pp, k);
        return 0;
    };
}
int Keep(KAVCSzHash **) { return 0; }
int Stop(KAVCSzHash **pp) {
    KAVCSzHashSetValue(pp, "a", "never");
    return -1;
}

using CoreUpdateTest = CoreFileTest;

TEST_F(CoreUpdateTest, EditsOneSection) {
    const struct {
        const char *name;
        const char *content;  // nullptr: no file
        const char *section;
        Edit edit;
        int result;
        int code;           // error state after, when result < 0
        const char *seen;   // what the edit was given; nullptr: not called
        const char *after;  // nullptr: no file
    } rows[] = {
        {"set in place, duplicate dropped, comment kept", kBase, "s1", Set("a", "9"), 1, 0,
         "a=3;b=2", "; leading comment\n[s1]\na=9\n# note\nb=2\n[s2]\nc=3"},
        {"new key after the last key line", kBase, "s2", Set("d", "4"), 1, 0, "c=3",
         "; leading comment\n[s1]\na=1\n# note\nb=2\na=3\n[s2]\nc=3\nd=4\n"},
        {"absent section appended", kBase, "new", Set("k", "v"), 1, 0, "",
         "; leading comment\n[s1]\na=1\n# note\nb=2\na=3\n[s2]\nc=3\n[new]\nk=v\n"},
        {"emptied section removed with its duplicates", "[x]\nk=1\n[y]\nm=2\n[x]\nk=5\n", "x",
         Remove({"k"}), 1, 0, "k=1", "[y]\nm=2\n"},
        {"empty section removed", "[x]\n[y]\nm=2\n", "x", Keep, 1, 0, "", "[y]\nm=2\n"},
        {"absent and left empty: no write", kBase, "new", Keep, 0, 0, "", kBase},
        {"unchanged: no write", "[s]\nk=1\n", "s", Set("k", "1"), 0, 0, "k=1", "[s]\nk=1\n"},
        {"unchanged between others: no write", "[r]\nk=1\n[s]\nk=1\n[t]\nk=1\n", "s", Set("k", "1"),
         0, 0, "k=1", "[r]\nk=1\n[s]\nk=1\n[t]\nk=1\n"},
        {"same length between others: written", "[r]\nk=1\n[s]\nk=1\n[t]\nk=1\n", "s",
         Set("k", "2"), 1, 0, "k=1", "[r]\nk=1\n[s]\nk=2\n[t]\nk=1\n"},
        {"aborted: no write", kBase, "s1", Stop, KAVC_UPDATE_ABORTED, 0, "a=3;b=2", kBase},
        {"unsafe result refused", kBase, "s1", Set("x", "1\n[s2]"), KAVC_UPDATE_WRITE_FAILED,
         ERR_BAD_ARGUMENT, "a=3;b=2", kBase},
        {"unsafe section refused", kBase, "s]", Keep, KAVC_UPDATE_READ_FAILED, ERR_BAD_ARGUMENT,
         nullptr, kBase},
        {"missing file not created", nullptr, "s", Set("k", "1"), KAVC_UPDATE_READ_FAILED,
         ERR_SECTION_NOT_FOUND, nullptr, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(path_.c_str());
        if (row.content != nullptr) WriteFile(path_, row.content);
        const ino_t before = Inode();
        KAVCErrSetEx(0, "", 0);
        Probe probe{row.edit};
        {
            fault::Scope scope;
            EXPECT_EQ(
                KAVCFileUpdateSection(path_.c_str(), row.section, Probe::Run, &probe, nullptr),
                row.result);
            // One read of the file (none for a refused name), and one new file only when
            // something was written.
            const int reads = row.seen != nullptr || row.content == nullptr ? 1 : 0;
            EXPECT_EQ(fault::Calls("openat"), reads + (row.result == 1 ? 1 : 0));
            EXPECT_EQ(fault::Calls("renameat"), row.result == 1 ? 1 : 0);
        }
        EXPECT_EQ(probe.calls, row.seen ? 1 : 0);
        if (row.seen) {
            EXPECT_EQ(probe.seen, row.seen);
        }
        if (row.result < 0 && row.code != 0) {
            EXPECT_EQ(KAVCErrGet(), row.code);
        }
        if (row.after == nullptr) {
            EXPECT_FALSE(Exists(path_));
        } else {
            EXPECT_EQ(ReadFile(path_), row.after);
            if (row.result != 1) {
                EXPECT_EQ(Inode(), before);
            }
        }
        EXPECT_EQ(ListDir(dir_),
                  row.after ? std::vector<std::string>{"f.conf"} : std::vector<std::string>{});
    }
}

// A failure in the write phase is told apart from one in the read phase, and the file
// stays as it was with no new file left beside it.
TEST_F(CoreUpdateTest, FailedWriteKeepsFile) {
    const struct {
        const char *name;
        const char *call;
        int nth;
        int err;
        int result;
        int code;
    } rows[] = {
        {"file unreadable", "openat", 1, EACCES, KAVC_UPDATE_READ_FAILED, ERR_OPEN_FAILED},
        {"no hash for the edit", "KAVCSzHashAlloc", 1, ENOMEM, KAVC_UPDATE_ABORTED,
         ERR_OUT_OF_MEMORY},
        {"new file cannot be created", "openat", 2, ENOSPC, KAVC_UPDATE_WRITE_FAILED, ERR_NO_SPACE},
        {"flush fails", "fsync", 1, EIO, KAVC_UPDATE_WRITE_FAILED, ERR_WRITE_FAILED},
        {"rename fails", "renameat", 1, EXDEV, KAVC_UPDATE_WRITE_FAILED, ERR_WRITE_FAILED},
    };
    WriteFile(path_, kBase);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Probe probe{Set("a", "changed")};
        KAVCErrSetEx(0, "", 0);
        {
            fault::Scope scope;
            const bool alloc = std::string(row.call) == "KAVCSzHashAlloc";
            fault::Arm(row.call, row.nth, alloc ? 0 : -1, row.err, alloc ? ERR_OUT_OF_MEMORY : 0);
            EXPECT_EQ(KAVCFileUpdateSection(path_.c_str(), "s1", Probe::Run, &probe, nullptr),
                      row.result);
        }
        EXPECT_EQ(probe.calls, row.result == KAVC_UPDATE_WRITE_FAILED ? 1 : 0);
        EXPECT_EQ(KAVCErrGet(), row.code);
        EXPECT_EQ(ReadFile(path_), kBase);
        EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"f.conf"});
    }
}

}  // namespace
