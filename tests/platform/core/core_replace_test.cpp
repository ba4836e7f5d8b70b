// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole-file replacement: the new bytes land under the old owner, group and mode, the
// temporary copy is named after the file, and a failing step leaves the file as it was,
// no copy behind, and names itself in the report.
#include <fault.h>
#include <fcntl.h>
#include <kavicore.h>
#include <kavitest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core_file_test.h"
#include "kavitest_util.h"

namespace {

using kavitest::ListDir;
using kavitest::ReadFile;
using kavitest::WriteFile;

class ReplaceTest : public CoreFileTest {
  protected:
    struct stat Old() {
        struct stat st {};
        EXPECT_EQ(stat(path_.c_str(), &st), 0);
        return st;
    }
};

TEST_F(ReplaceTest, NewBytesKeepOwnerGroupAndMode) {
    WriteFile(path_, "old\n");
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path_.c_str(), 02640), 0);
    const struct stat old = Old();
    const std::string bytes("new\0bytes", 9);
    KAVCReplaceReport report{-1, -1, 1};
    EXPECT_EQ(KAVCFileReplace(path_.c_str(), bytes.data(), bytes.size(), &old, &report), 0);
    EXPECT_EQ(report.iStep, KAVC_REPLACE_DONE);
    EXPECT_EQ(ReadFile(path_), bytes);
    const struct stat now = Old();
    EXPECT_EQ(now.st_uid, 1234u);
    EXPECT_EQ(now.st_gid, 5678u);
    EXPECT_EQ(now.st_mode & 07777, 02640u);
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"f.conf"});
}

TEST_F(ReplaceTest, RefusesWhatItCannotDo) {
    WriteFile(path_, "old\n");
    const struct stat old = Old();
    EXPECT_EQ(KAVCFileReplace(nullptr, "x", 1, &old, nullptr), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_EQ(KAVCFileReplace(path_.c_str(), nullptr, 1, &old, nullptr), -1);
    EXPECT_EQ(KAVCFileReplace(path_.c_str(), "x", 1, nullptr, nullptr), -1);
    // A name too long to carry its copy's six characters beside it.
    const std::string longPath = dir_ + "/" + std::string(250, 'n');
    KAVCReplaceReport report{};
    EXPECT_EQ(KAVCFileReplace(longPath.c_str(), "x", 1, &old, &report), -1);
    EXPECT_EQ(report.iStep, KAVC_REPLACE_CREATE);
    EXPECT_EQ(report.iErrno, ENAMETOOLONG);
    EXPECT_EQ(ReadFile(path_), "old\n");
}

// The owner and mode are changed only where the new file does not have them already: a
// file of our own user and group with the creation's mode 0600 (the delete-lock file)
// needs neither change, one of ours with another mode only the mode.
TEST_F(ReplaceTest, OwnerAndModeChangedOnlyWhereNeeded) {
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        int chowns, chmods;
    } rows[] = {
        {"ours, 0600", geteuid(), getegid(), 0600, 0, 0},
        {"ours, 0644", geteuid(), getegid(), 0644, 0, 1},
        {"another group", geteuid(), 5678, 0600, 1, 1},
        {"another owner, set-gid", 1234, 5678, 02640, 1, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(path_, "old\n");
        ASSERT_EQ(chown(path_.c_str(), row.uid, row.gid), 0);
        ASSERT_EQ(chmod(path_.c_str(), row.mode), 0);
        const struct stat old = Old();
        {
            fault::Scope scope;
            ASSERT_EQ(KAVCFileReplace(path_.c_str(), "new\n", 4, &old, nullptr), 0);
            EXPECT_EQ(fault::Calls("fchown"), row.chowns);
            EXPECT_EQ(fault::Calls("fchmod"), row.chmods);
        }
        const struct stat now = Old();
        EXPECT_EQ(ReadFile(path_), "new\n");
        EXPECT_EQ(now.st_uid, row.uid);
        EXPECT_EQ(now.st_gid, row.gid);
        EXPECT_EQ(now.st_mode & 07777, row.mode);
    }
}

// The copy is the file's name, "." and six letters or digits: seen by failing the rename.
TEST_F(ReplaceTest, CopyIsNamedAfterTheFile) {
    WriteFile(path_, "old\n");
    const struct stat old = Old();
    std::vector<std::string> seen;
    static std::vector<std::string> *gSeen;
    static std::string gDir;
    gSeen = &seen;
    gDir = dir_;
    {
        fault::Scope scope;
        fault::After("fsync", [] { *gSeen = ListDir(gDir); });
        ASSERT_EQ(KAVCFileReplace(path_.c_str(), "new\n", 4, &old, nullptr), 0);
    }
    ASSERT_EQ(seen.size(), 2u);
    const std::string &copy = seen[0] == "f.conf" ? seen[1] : seen[0];
    ASSERT_EQ(copy.size(), std::string("f.conf.").size() + 6) << copy;
    EXPECT_EQ(copy.substr(0, 7), "f.conf.");
    for (char c : copy.substr(7)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << copy;
}

struct StepCase {
    const char *name;
    const char *call;
    int nth;
    long result;
    int err;
    int step;
    int rc;
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

class ReplaceStepTest : public ReplaceTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ReplaceStepTest, FailureNamesItsStep) {
    const StepCase &c = GetParam();
    WriteFile(path_, "old\n");
    // Another owner and mode, so that the new file needs both steps.
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    const struct stat old = Old();
    KAVCReplaceReport report{};
    int rc;
    {
        fault::Scope scope;
        fault::Arm(c.call, c.nth, c.result, c.err);
        rc = KAVCFileReplace(path_.c_str(), "new bytes\n", 10, &old, &report);
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(report.iStep, c.step);
    EXPECT_EQ(report.iErrno, c.err);
    // Before the rename nothing changed; after it only the directory flush failed.
    EXPECT_EQ(ReadFile(path_), c.rc < 0 ? "old\n" : "new bytes\n");
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"f.conf"});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReplaceStepTest,
    ::testing::Values(StepCase{"Directory", "open", 1, -1, EMFILE, KAVC_REPLACE_CREATE, -1},
                      StepCase{"Create", "openat", 1, -1, ENOSPC, KAVC_REPLACE_CREATE, -1},
                      StepCase{"Write", "write", 1, -1, EIO, KAVC_REPLACE_WRITE, -1},
                      StepCase{"Owner", "fchown", 1, -1, EPERM, KAVC_REPLACE_SYNC, -1},
                      StepCase{"Mode", "fchmod", 1, -1, EPERM, KAVC_REPLACE_SYNC, -1},
                      StepCase{"Flush", "fsync", 1, -1, EIO, KAVC_REPLACE_SYNC, -1},
                      StepCase{"Rename", "renameat", 1, -1, EIO, KAVC_REPLACE_RENAME, -1},
                      StepCase{"DirectoryFlush", "fsync", 2, -1, EIO, KAVC_REPLACE_DIR_SYNC, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A short write is carried on; the report counts what got out before a failure.
TEST_F(ReplaceTest, ShortWriteThenFailureCountsWhatGotOut) {
    WriteFile(path_, "old\n");
    const struct stat old = Old();
    KAVCReplaceReport report{};
    {
        fault::Scope scope;
        fault::Arm("write", 1, 3, 0);
        fault::Arm("write", 2, -1, ENOSPC);
        EXPECT_EQ(KAVCFileReplace(path_.c_str(), "new bytes\n", 10, &old, &report), -1);
    }
    EXPECT_EQ(KAVCErrGet(), ERR_NO_SPACE);
    EXPECT_EQ(report.iStep, KAVC_REPLACE_WRITE);
    EXPECT_EQ(report.cbWritten, 3u);
    EXPECT_EQ(ReadFile(path_), "old\n");
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"f.conf"});
}

}  // namespace
