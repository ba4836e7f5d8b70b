/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Benchmark fixtures: volumes on the sandbox's btrfs pool, metadata and delete-lock files
// written directly at scale, read-only snapshots taken straight through libbtrfsutil,
// external commands, and the peer tool's configuration.
//
// Every helper throws Failure when the machine does not do what it is asked: a benchmark
// that silently measured a failing operation would print nonsense.
#ifndef KAVI_BENCH_FIXTURE_H
#define KAVI_BENCH_FIXTURE_H

#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Failure with the text and, when nonzero, errno's description.
[[noreturn]] void Fail(const std::string &what, int err = 0);

// A volume /NAME: a subvolume of /.pool bind-mounted at /NAME (as the test fixtures make
// them), holding `files` small files at its root.
struct Volume {
    std::string name;
    std::string root() const { return "/" + name; }
    std::string snapDir() const { return root() + "/@volumesnap"; }
    std::string metaPath() const { return snapDir() + "/@" + name + ".meta"; }
    std::string snapPath(const std::string &snap) const { return snapDir() + "/" + snap; }
    std::string lockFilePath() const { return "/run/volumesnap/" + name + ".volumesnap_sys_lock"; }
    std::string lockLockPath() const {
        return "/run/lock/volumesnap/" + name + ".volumesnap_sys_lock";
    }
};
Volume MakeVolume(const std::string &name, int files);
// The snapshot directory as a subvolume (the library makes it the same way).
void MakeSnapDir(const Volume &v);

// Snapshot names in the library's format, one minute apart from 2000-01-01 on: far from
// the current time, so they never collide with a name the library forms while measured.
std::string SnapName(long index);

// The text of one section as a creation leaves it (defaults plus subvolume information).
std::string SectionText(const std::string &snap, long index);
// Writes the metadata file with one section per name (replacing it), or appends sections.
void WriteMeta(const Volume &v, const std::vector<std::string> &snaps, long firstIndex);
void AppendMeta(const Volume &v, const std::vector<std::string> &snaps, long firstIndex);
// The delete-lock file with one section per name, one initiator each.
void WriteLockFile(const Volume &v, const std::vector<std::string> &snaps);

// Read-only snapshot of the volume root at `target`, and its destruction.
void TakeSnapshot(const std::string &source, const std::string &target);
void DeleteSubvolume(const std::string &path);
// Commits the file system holding `path`, so that dirty state left by a setup step is not
// flushed inside the next measured call.
void SyncFs(const std::string &path);

// Runs argv[0] (a path) with stdin and stderr on /dev/null; stdout is captured into *out
// when given, discarded otherwise. Returns the exit status (128 + the signal that ended it,
// -1 when it did not start).
int Run(const std::vector<std::string> &argv, std::string *out = nullptr);
// The first line a command prints, "" when it cannot be run.
std::string FirstLine(const std::vector<std::string> &argv);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);
bool Exists(const std::string &path);

// The peer tool, when installed: its configuration directory made writable inside this
// mount namespace (a tmpfs over /etc/snapper and a writable copy of the settings file it
// edits bound over the original).
struct Peer {
    std::string tool;  // "" when not installed
    bool available() const { return !tool.empty(); }
    // Empty on success, else why the peer cannot be measured.
    std::string Prepare();
    // A configuration NAME for the volume root (its snapshot subvolume is made by the tool).
    void CreateConfig(const Volume &v);
    // A snapshot numbered `number` laid out as the tool lays out its own: a directory with
    // an info.xml and a read-only snapshot "snapshot" of the volume root.
    void Fabricate(const Volume &v, long number);
    std::vector<std::string> Command(const Volume &v, std::vector<std::string> args) const;
};

}  // namespace bench

#endif  // KAVI_BENCH_FIXTURE_H
