/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Test support: volumes on the sandbox's real btrfs, the system-log capture and small
// file helpers. Every suite runs inside tests/sandbox/sandbox-run, which provides:
//   /.pool      a btrfs file system on a loop image (volumes are its subvolumes)
//   /run, /etc.defaults, /var/log, /tmp   fresh tmpfs (/run holds an empty /run/lock)
//   /sbin/btrfs the real btrfs tool (a test may replace it with a script)
//   /dev/log    bound by this test program (see Log())
#ifndef KAVITEST_H
#define KAVITEST_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kavitest {

// True inside the sandbox (the runner exports KAVI_SANDBOX=1).
bool InSandbox();
// True under CI=true: what would be a skip is a failure there.
bool CiStrict();

enum class VolumeKind {
    Btrfs,      // a subvolume of /.pool bind-mounted at /NAME (cheap)
    Tmpfs,      // a tmpfs mounted at /NAME (not btrfs)
    TinyBtrfs,  // a fresh 16 MiB --mixed btrfs image mounted at /NAME (for real ENOSPC)
    Directory,  // a plain directory /NAME on the sandbox root (a tmpfs)
};

// A volume /NAME that lives as long as the object: unmounted and removed on destruction
// (snapshots inside it included).
class Volume {
  public:
    explicit Volume(std::string name, VolumeKind kind = VolumeKind::Btrfs);
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;
    const std::string &name() const { return name_; }
    const char *c_name() const { return name_.c_str(); }
    std::string root() const { return "/" + name_; }                 // /NAME
    std::string snapDir() const { return root() + "/@volumesnap"; }  // /NAME/@volumesnap
    std::string metaPath() const { return snapDir() + "/@" + name_ + ".meta"; }
    std::string snapPath(const std::string &snap) const { return snapDir() + "/" + snap; }
    // False when the volume could not be made (the reason is already a test failure).
    bool ok() const { return ok_; }
    VolumeKind kind() const { return kind_; }

  private:
    std::string name_;
    VolumeKind kind_;
    std::string backing_;
    bool ok_ = true;
};

// Every syslog line of every process in the sandbox, in arrival order, with the
// "<PRI>TIMESTAMP TAG[PID]: " header stripped. Lines() first waits until everything
// sent before the call has been received.
class LogCapture {
  public:
    std::vector<std::string> Lines();
    void Clear();
    bool Contains(const std::string &substring);  // any line contains it
    size_t Count(const std::string &substring);   // lines that contain it
    std::string Dump();                           // all lines, for failure messages
};
LogCapture &Log();
// Binds /dev/log and starts the receiving thread; the test main calls it once inside the
// sandbox. False (with *error set) when the socket cannot be bound.
bool StartLogCapture(std::string *error);
void StopLogCapture();

// A unique volume name for the running test ("v" + counter), short and safe.
std::string UniqueVolumeName();

// Base fixture: a fresh btrfs volume per test (vol()), the log cleared at the start,
// "/etc.defaults/kaviinfo.conf", the run-time state under /run (/run/lock/volumesnap,
// /run/volumesnap) and everything in /var/log removed, /sbin/btrfs the real tool again.
// Skips (fails under CI=true) outside the sandbox.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    Volume &vol() { return *vol_; }

  private:
    std::unique_ptr<Volume> vol_;
};

// Files. Failures of the helpers that change something are test failures. They call
// open, write and fchmod, which tests/fault can arm: prepare files before arming a fault.
std::string ReadFile(const std::string &path);  // whole file; "" when absent
// Creates or truncates the file and gives it `mode`; a symbolic link at `path` is replaced,
// not followed (so a test can put a script of its own at /sbin/btrfs).
void WriteFile(const std::string &path, const std::string &content, int mode = 0644);
bool Exists(const std::string &path);  // lstat succeeds
bool IsDir(const std::string &path);
std::vector<std::string> ListDir(const std::string &path);  // sorted names, no . and ..
// Runs /bin/sh -c command; returns its exit status (-1 on a signal). With `output`, the
// command's standard output is captured there (add 2>&1 for its errors too).
int Shell(const std::string &command, std::string *output = nullptr);
// A real read-only snapshot of the volume root at snapPath(snap), made with libbtrfsutil,
// bypassing the library; snapDir() is made a subvolume first when it is missing.
void MakeSnapshotSubvolume(const Volume &v, const std::string &snap);
// Fills a TinyBtrfs (or Tmpfs) volume with random data until the file system has no space
// left; on a TinyBtrfs volume a snapshot then fails with ENOSPC. Other kinds are refused
// (a test failure): the pool behind a Btrfs volume is gigabytes.
void FillVolume(const Volume &v);

}  // namespace kavitest

// Skips the test (or fails it under CI=true) when the machine cannot give what it needs.
#define KAVI_REQUIRE_SANDBOX()                                                   \
    do {                                                                         \
        if (!::kavitest::InSandbox()) {                                          \
            if (::kavitest::CiStrict()) {                                        \
                GTEST_FAIL() << "needs the btrfs sandbox (CI=true: not a skip)"; \
            } else {                                                             \
                GTEST_SKIP() << "needs the btrfs sandbox (run ./run test)";      \
            }                                                                    \
        }                                                                        \
    } while (0)

#endif  // KAVITEST_H
