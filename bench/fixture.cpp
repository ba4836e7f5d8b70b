// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fixture.h"

#include <btrfsutil.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <kavicore.hpp>

namespace bench {

namespace {

constexpr char kPool[] = "/.pool";
// Index 0 of a shared time line: SnapName, SectionText and Fabricate each add 60 seconds per
// index, so a name and its recorded time agree only when both use the same index.
constexpr long kNameBase = 946684800;  // 2000-01-01 00:00:00 UTC

void Check(enum btrfs_util_error err, const std::string &what) {
    if (err != BTRFS_UTIL_OK) Fail(what + ": " + btrfs_util_strerror(err), errno);
}

// Loops because write may accept only part of the data: if 6 of 10 bytes are taken, p moves on by
// 6 and left drops to 4. An interrupted write is retried, while a return of 0 ends in Fail, since
// it could otherwise repeat forever.
void WriteAll(int fd, const std::string &content, const std::string &path) {
    const char *p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("write " + path, errno);
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The mode 0644 counts only when open creates the file, and the umask narrows it. Nothing is
// flushed here, so a caller that needs the data on disk follows with SyncFs.
void WriteOrAppend(const std::string &path, const std::string &content, bool append) {
    kavi::core::Fd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644));
    if (!fd) Fail("open " + path, errno);
    WriteAll(fd.get(), content, path);
}

// Section i gets index firstIndex + i, so snaps must start at SnapName(firstIndex) for names and
// times to match. With firstIndex 100, the third name is written with index 102.
std::string Sections(const std::vector<std::string> &snaps, long firstIndex) {
    std::string out;
    out.reserve(snaps.size() * 320);
    for (size_t i = 0; i < snaps.size(); ++i) {
        out += SectionText(snaps[i], firstIndex + static_cast<long>(i));
    }
    return out;
}

}  // namespace

void Fail(const std::string &what, int err) {
    if (err == 0) throw Failure(what);
    throw Failure(what + ": " + strerror(err));
}

// The order matters: mkdir fails if the mount point already exists, so a name works once, and the
// bind comes before the files so that they land in the subvolume and not in the directory beneath
// the mount.
Volume MakeVolume(const std::string &name, int files) {
    Volume v{name};
    const std::string backing = std::string(kPool) + "/" + name;
    Check(btrfs_util_create_subvolume(backing.c_str(), 0, nullptr, nullptr),
          "create subvolume " + backing);
    if (mkdir(v.root().c_str(), 0755) != 0) Fail("mkdir " + v.root(), errno);
    if (mount(backing.c_str(), v.root().c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Fail("bind " + backing + " at " + v.root(), errno);
    }
    const std::string body(100, 'x');
    for (int i = 0; i < files; ++i) WriteFile(v.root() + "/file" + std::to_string(i), body);
    SyncFs(v.root());
    return v;
}

// Needs the volume mounted first. Because the directory is a subvolume of its own, a snapshot of
// the volume root shows it empty and does not drag earlier snapshots along.
void MakeSnapDir(const Volume &v) {
    Check(btrfs_util_create_subvolume(v.snapDir().c_str(), 0, nullptr, nullptr),
          "create subvolume " + v.snapDir());
}

// gmtime_r works in UTC whatever the machine's time zone. Index 61 lies 3,660 seconds after the
// base and gives GMT-2000.01.01-01.01.00.
std::string SnapName(long index) {
    time_t t = static_cast<time_t>(kNameBase + index * 60);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char name[64];
    strftime(name, sizeof(name), "GMT-%Y.%m.%d-%H.%M.%S", &tm);
    return name;
}

// The identifiers follow from index, so distinct indexes give distinct ones. Index 10 yields
// subvol_id 310, generation 1010 and the UUID 0000000a-0000-4000-8000-000000013556, whose tail is
// 10 * 7919 in hexadecimal.
std::string SectionText(const std::string &snap, long index) {
    char uuid[40];
    snprintf(uuid, sizeof(uuid), "%08lx-0000-4000-8000-%012lx", index, index * 7919);
    std::string s;
    s.reserve(320);
    s += "[" + snap + "]\n";
    s += "take-by=/usr/bin/kavi_bench\n";
    s += "lock=true\n";
    s += "desc=\n";
    s += "hide=false\n";
    s += "subvol_id=" + std::to_string(300 + index) + "\n";
    s += std::string("subvol_uuid=") + uuid + "\n";
    s += "subvol_parent_uuid=1b4e28ba-2fa1-11d2-883f-0016d3cca427\n";
    s += "subvol_generation=" + std::to_string(1000 + index) + "\n";
    s += "subvol_ctime=" + std::to_string(kNameBase + index * 60) + "\n";
    s += "subvol_readonly=true\n";
    return s;
}

void WriteMeta(const Volume &v, const std::vector<std::string> &snaps, long firstIndex) {
    WriteOrAppend(v.metaPath(), Sections(snaps, firstIndex), false);
}

void AppendMeta(const Volume &v, const std::vector<std::string> &snaps, long firstIndex) {
    WriteOrAppend(v.metaPath(), Sections(snaps, firstIndex), true);
}

void WriteLockFile(const Volume &v, const std::vector<std::string> &snaps) {
    mkdir("/run/volumesnap", 0755);
    std::string out;
    for (const auto &s : snaps) out += "[" + s + "]\nbackup-service=1\n";
    // An existing file keeps its old mode and a new one gets at most 0644, so the chmod after this
    // write sets the mode in both cases.
    WriteOrAppend(v.lockFilePath(), out, false);
    // The mode the library gives the file it makes.
    if (chmod(v.lockFilePath().c_str(), 0600) != 0) Fail("chmod " + v.lockFilePath(), errno);
}

void TakeSnapshot(const std::string &source, const std::string &target) {
    Check(btrfs_util_create_snapshot(source.c_str(), target.c_str(),
                                     BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr, nullptr),
          "snapshot " + source + " at " + target);
}

void DeleteSubvolume(const std::string &path) {
    Check(btrfs_util_delete_subvolume(path.c_str(), 0), "delete subvolume " + path);
}

void SyncFs(const std::string &path) {
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || syncfs(fd.get()) != 0) Fail("syncfs " + path, errno);
}

// The child's output is read to its end before wait is called. In the opposite order, a child that
// fills the pipe would block in write and never exit.
int Run(const std::vector<std::string> &argv, std::string *out) {
    kavi::core::Fd readEnd, writeEnd;
    if (out != nullptr) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) Fail("pipe", errno);
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
    }
    kavi::core::SpawnOptions options;
    options.out = writeEnd.get();  // -1 without `out`: /dev/null, as stdin and stderr
    kavi::core::Child child;
    const bool started = child.spawn(argv, options);
    // The parent's copy of the write end must be closed first: while it stays open, read never
    // sees end of file, even after the child has exited.
    writeEnd.reset();
    if (out != nullptr) {
        out->clear();
        char buf[4096];
        ssize_t n;
        while (started &&
               ((n = read(readEnd.get(), buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))) {
            if (n > 0) out->append(buf, static_cast<size_t>(n));
        }
    }
    if (!started) return -1;
    child.wait();
    return child.status();
}

std::string FirstLine(const std::vector<std::string> &argv) {
    std::string out;
    // A command that exits with a nonzero status also yields an empty string. Output without a
    // newline is returned whole, since find then gives npos.
    if (access(argv[0].c_str(), X_OK) != 0 || Run(argv, &out) != 0) return "";
    return out.substr(0, out.find('\n'));
}

std::string ReadFile(const std::string &path) {
    kavi::core::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) Fail("open " + path, errno);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("read " + path, errno);
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void WriteFile(const std::string &path, const std::string &content) {
    WriteOrAppend(path, content, false);
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// ---- The peer tool ----

std::string Peer::Prepare() {
    const char *candidates[] = {"/usr/bin/snapper", "/usr/sbin/snapper"};
    // There is no break: when both paths are executable, the later one, /usr/sbin/snapper, is
    // used.
    for (const char *c : candidates) {
        if (access(c, X_OK) == 0) tool = c;
    }
    if (tool.empty()) return "snapper is not installed";
    const char *settings = "/etc/default/snapper";
    if (!Exists(settings)) {
        tool.clear();
        return std::string(settings) + " is missing (the tool edits it when configuring)";
    }
    // A private, writable configuration: nothing of the host's /etc is changed.
    const std::string copy = "/tmp/kavi-bench-snapper.settings";
    // The copy must be taken before the bind mount, which hides the original behind it.
    WriteFile(copy, ReadFile(settings));
    if (mount("kavibenchpeer", "/etc/snapper", "tmpfs", 0, "mode=0755") != 0 ||
        mkdir("/etc/snapper/configs", 0755) != 0 ||
        mount(copy.c_str(), settings, nullptr, MS_BIND, nullptr) != 0) {
        // Saved at once, since the calls below may change errno. The || chain stops at the first
        // failing step, so the text gives that step's error. Clearing tool makes available()
        // false.
        int err = errno;
        tool.clear();
        return std::string("cannot make the tool's configuration writable: ") + strerror(err);
    }
    return "";
}

std::vector<std::string> Peer::Command(const Volume &v, std::vector<std::string> args) const {
    std::vector<std::string> argv = {tool, "--no-dbus", "-c", v.name};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void Peer::CreateConfig(const Volume &v) {
    if (Run(Command(v, {"create-config", v.root()})) != 0) {
        Fail("snapper create-config for " + v.root());
    }
}

void Peer::Fabricate(const Volume &v, long number) {
    // The .snapshots directory has to exist, so CreateConfig runs first. A number already in use
    // makes mkdir fail.
    const std::string dir = v.root() + "/.snapshots/" + std::to_string(number);
    if (mkdir(dir.c_str(), 0755) != 0) Fail("mkdir " + dir, errno);
    time_t t = static_cast<time_t>(kNameBase + number * 60);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char date[32];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
    WriteFile(dir + "/info.xml",
              "<?xml version=\"1.0\"?>\n<snapshot>\n  <type>single</type>\n"
              "  <num>" +
                  std::to_string(number) + "</num>\n  <date>" + date +
                  "</date>\n  <description>bench</description>\n</snapshot>\n");
    TakeSnapshot(v.root(), dir + "/snapshot");
}

}  // namespace bench
