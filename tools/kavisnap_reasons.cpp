// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: why a refused call was refused, said about the argument or the file at fault.
// The library answers with a code whose meaning is general ("bad argument", "metadata file
// cannot be reached"); the tool knows which arguments it passed and where the volume's files
// are, so it names the one that breaks a rule and the rule it breaks. Nothing here changes
// anything: names are checked as text, files only looked at (lstat, never followed).
#include <errno.h>
#include <kavicore.h>
#include <string.h>
#include <sys/stat.h>

#include "kavisnap.h"

namespace kavi::tool {

namespace {

// What breaks the rule of a name that becomes a path (one path component); "" when none.
std::string NameFault(const std::string &s) {
    if (s.empty()) return "it is empty";
    if (s == "." || s == "..") return "it is '" + s + "'";
    if (s.find('/') != std::string::npos) return "it holds '/'";
    if (s.size() > 255) return "it is " + std::to_string(s.size()) + " bytes long";
    return "";
}

// What a section file could not read back as itself; "" when nothing.
std::string LineFault(const std::string &s) {
    if (s.find('\n') != std::string::npos) return "it holds a line break";
    if (s.find('\r') != std::string::npos) return "it holds a carriage return";
    return "";
}

std::string KeyFault(const std::string &s) {
    if (s.empty()) return "it is empty";
    if (s.find('=') != std::string::npos) return "it holds '='";
    if (std::string fault = LineFault(s); !fault.empty()) return fault;
    if (s[0] == '[' || s[0] == '#' || s[0] == ';')
        return std::string("it begins with '") + s[0] + "'";
    return "";
}

std::string Fault(const Argument &a) {
    const std::string &s = a.text;
    switch (a.kind) {
        case Argument::kName:
            return NameFault(s);
        case Argument::kSnapshotName: {
            std::string fault = NameFault(s);
            if (fault.empty() && s.find(']') != std::string::npos) fault = "it holds ']'";
            return fault.empty() ? LineFault(s) : fault;
        }
        case Argument::kKey:
            return KeyFault(s);
        case Argument::kValue:
            return LineFault(s);
    }
    return "";
}

const char *Rule(Argument::Kind kind) {
    switch (kind) {
        case Argument::kName:
            return "a name is one path component: not empty, '.' or '..', no '/', at most 255 "
                   "bytes";
        case Argument::kSnapshotName:
            return "a snapshot name is one path component (not empty, '.' or '..', no '/', at "
                   "most 255 bytes) and a record's heading: no ']' or line break";
        case Argument::kKey:
            return "it is recorded as a key: not empty, no '=' or line break, not beginning "
                   "with '[', '#' or ';'";
        case Argument::kValue:
            return "a value is one line of the record: no line break";
    }
    return "";
}

// Whether something other than what belongs there stands at path: a link (never followed)
// or a non-regular file; "" when it looks right or cannot be seen.
std::string PathFault(const std::string &path, const char *what, bool directory) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "";
    const std::string shown = std::string(what) + " " + Printable(path);
    if (S_ISLNK(st.st_mode))
        return shown + " is a symbolic link, which is never followed (put the " + what +
               " itself there)";
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return shown + (directory ? " is not a directory" : " is not a regular file");
    return "";
}

}  // namespace

std::string WhatIsInvalid(const Request &request) {
    std::vector<Argument> args{{"volume name", request.volume, Argument::kName}};
    args.insert(args.end(), request.arguments.begin(), request.arguments.end());
    for (const Argument &a : args) {
        const std::string fault = Fault(a);
        if (!fault.empty())
            return "invalid " + a.role + " '" + Printable(a.text) + "': " + fault + " (" +
                   Rule(a.kind) + ")";
    }
    for (const std::string &kv : request.sets) {
        const size_t eq = kv.find('=');
        const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
        if (std::string fault = KeyFault(key); !fault.empty())
            return "invalid attribute key '" + Printable(key) + "': " + fault + " (" +
                   Rule(Argument::kKey) + ")";
        if (std::string fault = LineFault(value); !fault.empty())
            return "invalid value of " + Printable(key) + ": " + fault + " (" +
                   Rule(Argument::kValue) + ")";
    }
    return "";
}

std::string WhyVolumeFilesFail(const std::string &volume, int code) {
    if (code != ERR_ACCESS_FAILED && code != ERR_OPEN_FAILED && code != ERR_NOT_REGULAR_FILE &&
        code != ERR_READ_FAILED && code != ERR_CREATE_FAILED)
        return "";
    const std::string mount = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, volume);
    struct stat st;
    if (lstat(mount.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return "volume '" + Printable(volume) + "' does not exist: nothing is at " +
               Printable(mount) + " (is the volume mounted there?)";
    const std::string dir = kavi::storage::LayoutPath(KAVI_LAYOUT_SNAP_DIR, volume);
    if (std::string fault = PathFault(dir, "snapshot directory", true); !fault.empty())
        return fault;
    return PathFault(kavi::storage::LayoutPath(KAVI_LAYOUT_META_FILE, volume), "metadata file",
                     false);
}

}  // namespace kavi::tool
