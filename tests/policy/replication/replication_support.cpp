// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers of the replication suite (see replication_support.h).
#include "replication_support.h"

#include <fcntl.h>
#include <kavistorage.h>
#include <kavitest_util.h>
#include <kavivolumesnapshot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <kavicore.hpp>
#include <ostream>

namespace replication_test {

// Gives the tests repeatable input, transfers in one call and comparable pictures of a volume.
// WriteData fills a volume with known bytes and Take records a snapshot of them. SendToFile and
// ReceiveFile split a transfer in two with a file between, so that FlipByte can damage the stream
// on its way, while Replicate drives both ends at once. Tree and StateOf turn what is on disk into
// plain values that a test compares before and after.
std::string Name(int i) {
    char buf[32];
    // Two digits keep text order equal to time order for i from 0 to 59: Name(7) gives
    // GMT-2001.02.03-04.05.07.
    snprintf(buf, sizeof(buf), "GMT-2001.02.03-04.05.%02d", i);
    return buf;
}

void Take(const kavitest::Volume &v, const std::string &name,
          const std::vector<std::pair<std::string, std::string>> &extra, bool hide) {
    sync();  // what the test wrote is in the snapshot
    kavitest::MakeSnapshotSubvolume(v, name);
    kavi::core::Hash hash(KAVCSzHashAlloc(32));
    for (const auto &[k, val] : extra) KAVCSzHashSetValue(hash.address(), k.c_str(), val.c_str());
    // Set after `extra`, so a "hide" passed there has no effect. A hidden snapshot is first
    // recorded as visible and changed below, once its metadata section exists.
    KAVCSzHashSetValue(hash.address(), "hide", "false");
    ASSERT_GE(KAVIVolumeSnapDefaultAttr(hash.address()), 0);
    ASSERT_EQ(KAVISnapFillSubvolInfoWithPath(v.snapPath(name).c_str(), hash.address()), 0);
    ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(v.c_name(), name.c_str(), hash.get()), 0);
    if (hide) {
        ASSERT_EQ(KAVIVolumeSnapAttrSet(v.c_name(), name.c_str(), "hide", "true"), 0);
    }
}

void WriteData(const std::string &path, size_t size, unsigned seed, size_t offset) {
    std::string data(size, '\0');
    // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. Seed 0 starts x at 1;
    // the first step makes it 1103527590, whose bits 16 to 23 are 0xC6, the first byte. The low
    // bits are skipped because they repeat with short periods in such a generator.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 16);
    }
    // Without O_TRUNC an existing file keeps its other bytes, which lets a test overwrite a range
    // in the middle.
    kavi::core::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(pwrite(fd.get(), data.data(), size, static_cast<off_t>(offset)),
              static_cast<ssize_t>(size));
}

std::map<std::string, std::string> Tree(const std::string &root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        // lstat describes a link itself instead of what it points to. The mode is printed in
        // decimal with its type bits, so a regular 0644 file shows mode=33188.
        lstat(e.path().c_str(), &st);
        std::string d =
            "mode=" + std::to_string(st.st_mode) + " size=" + std::to_string(st.st_size);
        if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(e.path()).string();
        // std::hash promises equal results only within one run of the program, which is enough to
        // compare two trees here but not to store a digest.
        if (S_ISREG(st.st_mode))
            d += " data=" + std::to_string(std::hash<std::string>{}(kavitest::ReadFile(e.path())));
        // Lexically: relative() would resolve a link at the end of the path.
        out[e.path().lexically_relative(root).string()] = d;
    }
    return out;
}

std::map<std::string, std::string> Attributes(const kavitest::Volume &v, const std::string &snap) {
    kavi::core::Hash hash(KAVCSzHashAlloc(32));
    EXPECT_EQ(KAVIVolumeSnapAttrList(v.c_name(), snap.c_str(), hash.address()), 0) << snap;
    auto pairs = kavitest::Contents(hash.get());
    // As a map the attributes can be indexed by key; a key that is absent then reads as an empty
    // string.
    return {pairs.begin(), pairs.end()};
}

std::vector<std::string> Holders(const kavitest::Volume &v, const std::string &snap) {
    kavi::core::List list(KAVCSzListAlloc(4));
    // A failed query also gives an empty list, so an empty result alone does not tell it from a
    // snapshot without holders.
    if (KAVIVolumeSnapSysLockInitiatorList(v.c_name(), snap.c_str(), list.address()) < 0) return {};
    return kavi::core::Items(list.get());
}

std::vector<std::string> Names(const kavitest::Volume &v) {
    kavi::core::List list(KAVCSzListAlloc(8));
    EXPECT_EQ(KAVIVolumeSnapList(v.c_name(), list.address()), 0);
    return kavi::core::Items(list.get());
}

State StateOf(const kavitest::Volume &v) {
    // The values follow the order of State's fields. Staging lies beside the snapshot directory in
    // the volume root, so tests check it separately.
    return {kavitest::ListDir(v.snapDir()), kavitest::ReadFile(v.metaPath()),
            kavitest::ReadFile("/run/volumesnap/" + v.name() + ".volumesnap_sys_lock")};
}

// GoogleTest finds this by argument lookup when a comparison of States fails, so it has to stay in
// State's namespace.
void PrintTo(const State &s, std::ostream *os) {
    *os << "entries:";
    for (const auto &e : s.entries) *os << " " << e;
    *os << "\nmeta:\n" << s.meta << "locks:\n" << s.locks;
}

std::string StagingDir(const kavitest::Volume &v) { return v.root() + "/@kavisnap_staging"; }

std::vector<std::string> StagingEntries(const kavitest::Volume &v) {
    // A missing directory and an empty one give the same result, so a volume that never received
    // compares equal to one that was cleaned up.
    return kavitest::Exists(StagingDir(v)) ? kavitest::ListDir(StagingDir(v))
                                           : std::vector<std::string>{};
}

std::string StagedSubvolume(const kavitest::Volume &v, const std::string &name) {
    for (const std::string &work : StagingEntries(v)) {
        std::string path = StagingDir(v) + "/" + work + "/stream/" + name;
        if (kavitest::Exists(path)) return path;
    }
    return "";
}

void FlipByte(const std::string &file, long offset) {
    kavi::core::Fd fd(open(file.c_str(), O_RDWR | O_CLOEXEC));
    char c = 0;
    ASSERT_EQ(pread(fd.get(), &c, 1, offset), 1);
    // Flipping one bit changes the byte whatever its value was, for example 0x61 to 0x41. An
    // offset at or past the end fails the read above, and the file stays untouched.
    c = static_cast<char>(c ^ 0x20);
    ASSERT_EQ(pwrite(fd.get(), &c, 1, offset), 1);
}

long FileSize(const std::string &file) {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string SendToFile(const kavitest::Volume &v, const std::string &snap,
                       const std::string &parent) {
    // The path depends only on volume and snapshot, so sending the same snapshot again replaces
    // the earlier stream, even with another parent.
    std::string file = "/tmp/stream-" + v.name() + "-" + snap;
    kavi::core::Fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(KAVISnapReplicaSend(v.c_name(), snap.c_str(),
                                  parent.empty() ? nullptr : parent.c_str(), fd.get()),
              0)
        << kavitest::Log().Dump();
    return file;
}

int ReceiveFile(const kavitest::Volume &v, const std::string &file) {
    kavi::core::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Has to come before the receive, since the error code is read right after it fails.
    kavitest::SetSentinel();
    if (KAVISnapReplicaReceive(v.c_name(), fd.get(), nullptr, 0) == 0) return 0;
    return KAVCErrGet();
}

KAVISnapReplicaTarget LocalTarget(const kavitest::Volume &to) {
    // The name is passed as a pointer into the volume, which must therefore outlive the target.
    return {to.c_name(), nullptr, nullptr, KAVISNAP_PATH};
}

std::vector<std::string> Replicate(const kavitest::Volume &from, const KAVISnapReplicaTarget &to,
                                   int expect) {
    kavi::core::List sent(KAVCSzListAlloc(8));
    EXPECT_EQ(KAVISnapReplicaReplicate(from.c_name(), &to, nullptr, nullptr, sent.address()),
              expect)
        << kavitest::Log().Dump();
    return kavi::core::Items(sent.get());
}

}  // namespace replication_test
