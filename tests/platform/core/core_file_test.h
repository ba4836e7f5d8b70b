/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Fixture of the section-file suites: a scratch directory on a fresh btrfs volume and the
// path of one file in it.
#ifndef CORE_FILE_TEST_H
#define CORE_FILE_TEST_H

#include <kavitest.h>
#include <sys/stat.h>

#include <string>

class CoreFileTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        dir_ = vol().root() + "/files";
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        path_ = dir_ + "/f.conf";
    }
    ino_t Inode() {
        struct stat st {};
        return lstat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string dir_, path_;
};

#endif  // CORE_FILE_TEST_H
