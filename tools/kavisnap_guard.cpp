// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: one long operation of a kind per volume at a time. A prune (or a timeline run,
// which prunes) and a replication each take an exclusive flock on
// /run/lock/kavisnap/VOLUME.prune or VOLUME.replicate before the command runs, and hold it
// until the process ends; a second one of the same kind on that volume is refused at once
// with ERR_LOCK_TIMEOUT instead of racing the first. Dry runs change nothing and take no
// lock. The directory is used only when it is a real directory of the effective user that
// nobody else may write; the lock file is opened without following links. Where the
// directory cannot be made (not root), no guard is taken: the command then fails on its own
// for want of permission.
#include <errno.h>
#include <fcntl.h>
#include <kavicore.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <string>

#include "kavisnap.h"
#include "kavisnap_cli.h"

namespace kavi::tool {
namespace {

constexpr char kGuardDir[] = "/run/lock/kavisnap";

struct Guarded {
    const char *command;
    const char *kind;
};
constexpr Guarded kGuarded[] = {
    {"prune", "prune"}, {"timeline", "prune"}, {"replicate", "replicate"}};

// A name the library would accept as one path component; anything else is left to the
// command to refuse.
bool PlainName(const std::string &v) {
    return !v.empty() && v != "." && v != ".." && v.size() <= 200 &&
           v.find('/') == std::string::npos;
}

// The guard directory's descriptor, or -1 when it cannot be trusted or made (*why set when
// it exists but is not ours alone).
int OpenGuardDir(std::string *why) {
    if (mkdir(kGuardDir, 0755) < 0 && errno != EEXIST) return -1;
    const int dir = open(kGuardDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir >= 0 && fstat(dir, &st) == 0 && st.st_uid != geteuid() && geteuid() != 0) {
        close(dir);  // root's guard, and a caller who is not root: the command says so itself
        return -1;
    }
    if (dir < 0 || fstat(dir, &st) < 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        if (dir >= 0) close(dir);
        *why = std::string(kGuardDir) + " is not a directory of this user that only it may write";
        return -1;
    }
    return dir;
}

// Takes the lock; true when held (or when no guard can be taken), false with *why when the
// volume is busy or the guard is untrusted. The descriptor stays open until the process ends.
bool Acquire(const std::string &volume, const char *kind, std::string *why) {
    if (!PlainName(volume)) return true;
    const int dir = OpenGuardDir(why);
    if (dir < 0) return why->empty();
    const std::string file = volume + "." + kind;
    const int fd = openat(dir, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dir);
    if (fd < 0) {
        *why = std::string(kGuardDir) + "/" + file + " cannot be opened: " + strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The holder's pid, for the message a second caller gets; the lock is what guards.
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) == 0) {
            const ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
            (void)written;
        }
        return true;
    }
    char holder[32] = "";
    const ssize_t n = pread(fd, holder, sizeof(holder) - 1, 0);
    holder[n > 0 ? n : 0] = '\0';
    holder[strcspn(holder, "\n")] = '\0';
    close(fd);
    *why = "volume " + Printable(volume) + " is busy: another " + kind + " of it is running" +
           (holder[0] ? std::string(" (process ") + holder + ")" : std::string()) +
           "; try again when it has ended";
    return false;
}

}  // namespace

void GuardLongCommands(CLI::App &app, int &status) {
    // The main program's parse-complete callback runs after the whole command line is parsed
    // and before any command's own callback, which a refusal then replaces.
    app.parse_complete_callback([&app, &status] {
        for (const Guarded &g : kGuarded) {
            CLI::App *c = app.get_subcommand(g.command);
            if (!app.got_subcommand(c)) continue;
            if (c->get_option_no_throw("--dry-run") && c->count("--dry-run") > 0) return;
            const CLI::Option *volume = c->get_option_no_throw("VOLUME");
            if (!volume || volume->count() == 0) return;
            std::string why;
            if (Acquire(volume->as<std::string>(), g.kind, &why)) return;
            const bool asJson = JsonGiven(c);
            c->callback([&status, asJson, what = g.command, why] {
                status = Fail(asJson, what, why, ERR_LOCK_TIMEOUT);
            });
        }
    });
}

}  // namespace kavi::tool
