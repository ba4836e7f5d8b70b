// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs programs for the tool's tests (see tool_run.h): fork and exec, files for the
// standard streams so that no pipe can fill while the test waits.
#include "tool_run.h"

#include <fcntl.h>
#include <grp.h>
#include <kavitest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace tooltest {

namespace {

// Returns the path of a new file holding content, which the caller unlinks, or an empty path when
// none could be made; Child opens /dev/null for an empty path.
std::string TempFile(const std::string &content) {
    char path[] = "/tmp/tooltest.XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return "";
    close(fd);
    kavitest::WriteFile(path, content, 0644);
    return path;
}

// The pointers borrow from program and args, so both must outlive the exec. The program is its own
// argv[0], and execv needs the closing null. An argument ends at its first NUL byte.
std::vector<char *> Argv(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// In the child: streams from the files, user nobody when asked, then the program.
[[noreturn]] void Child(const std::string &program, const std::vector<std::string> &args,
                        const std::string &in, const std::string &out, const std::string &err,
                        bool asNobody) {
    // The files are opened before the change of user, so nobody needs no rights on them. After
    // that the groups go first and the uid last, because once the uid is given up the process may
    // no longer change the others.
    int fdIn = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    int fdOut = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_TRUNC);
    int fdErr = open(err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_TRUNC);
    // Set-up failures reach the parent as exit statuses: 126 for the streams, 125 for the user,
    // 127 for the exec. _exit keeps the child from running the test process's exit handlers or
    // flushing its copied buffers.
    if (fdIn < 0 || fdOut < 0 || fdErr < 0) _exit(126);
    dup2(fdIn, 0);
    dup2(fdOut, 1);
    dup2(fdErr, 2);
    // nobody by number: the sandbox has no user database.
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(125);
    std::vector<char *> argv = Argv(program, args);
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

Run Exec(const std::string &program, const std::vector<std::string> &args,
         const RunOptions &options) {
    Run r;
    const std::string in = TempFile(options.input), out = TempFile(""), err = TempFile("");
    const pid_t pid = fork();
    if (pid == 0) Child(program, args, in, out, err, options.asNobody);
    int status = 0;
    // status stays -1 when fork failed or a signal ended the program. The test on pid also keeps a
    // failed fork's -1 from waitpid, where it would mean any child.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = kavitest::ReadFile(out);
    r.err = kavitest::ReadFile(err);
    for (const std::string &p : {in, out, err}) unlink(p.c_str());
    return r;
}

Run Kavisnap(const std::vector<std::string> &args, const RunOptions &options) {
    return Exec(KAVISNAP_PATH, args, options);
}

namespace {

// The sandbox's /dev has no pseudo-terminals: a devpts instance of its own gives them.
bool HavePseudoTerminals() {
    // Once the link below exists this answers at once, so the mount is made by the first call
    // only.
    if (access("/dev/ptmx", F_OK) == 0) return true;
    // The result is not looked at, since the directory may exist already; the mount decides.
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0) return false;
    return symlink("pts/ptmx", "/dev/ptmx") == 0;
}

}  // namespace

Run KavisnapOnTerminal(const std::vector<std::string> &args) {
    Run r;
    int master = -1, slave = -1;
    // The order matters: openpty needs /dev/ptmx, which the first call may have to provide.
    if (!HavePseudoTerminals() || openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return r;
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);  // the bytes as written, no "\r\n" for "\n"
    tcsetattr(slave, TCSANOW, &raw);
    const std::string err = TempFile("");
    const pid_t pid = fork();
    if (pid == 0) {
        close(master);
        int fdErr = open(err.c_str(), O_WRONLY | O_TRUNC);
        if (fdErr < 0) _exit(126);
        // Only standard output is the terminal; standard error goes to a file, so the two stay
        // apart, and standard input is the test's own.
        dup2(slave, 1);
        dup2(fdErr, 2);
        std::vector<char *> argv = Argv(KAVISNAP_PATH, args);
        execv(KAVISNAP_PATH, argv.data());
        _exit(127);
    }
    // The parent's copy must go, or the read below would never end: the master reports the end
    // only when the last open slave is closed.
    close(slave);
    char buf[4096];
    // Reading comes before waitpid because a terminal buffers little: a child with more to write
    // would block while the parent waited for its exit.
    ssize_t n;
    while ((n = read(master, buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.err = kavitest::ReadFile(err);
    unlink(err.c_str());
    return r;
}

// The caller must reap the pid; it is -1 when fork failed. All three streams are /dev/null.
int StartKavisnap(const std::vector<std::string> &args) {
    const pid_t pid = fork();
    if (pid == 0) Child(KAVISNAP_PATH, args, "", "", "", false);
    return pid;
}

std::string PythonJson(const std::string &text, const std::string &bytes) {
    static const char kScript[] =
        "import json, sys\n"
        "doc = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "want = bytes.fromhex(sys.argv[1])\n"
        "def strings(x):\n"
        "    if isinstance(x, str):\n"
        "        yield x\n"
        "    elif isinstance(x, dict):\n"
        "        for k, v in x.items():\n"
        "            yield k\n"
        "            yield from strings(v)\n"
        "    elif isinstance(x, list):\n"
        "        for v in x:\n"
        "            yield from strings(v)\n"
        "found = any(s.encode('utf-8', 'surrogateescape') == want for s in strings(doc))\n"
        "print('found' if found else 'parsed', end='')\n";
    std::string hex;
    char buf[4];
    // Hex carries any byte, NUL included, through an argument. The unsigned type matters: a
    // negative char would print as ffffffff, not ff.
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof(buf), "%02x", c);
        hex += buf;
    }
    Run r = Exec("/usr/bin/python3", {"-c", kScript, hex}, {text, false});
    return r.status == 0 ? r.out : "";
}

}  // namespace tooltest
