/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A picture of a directory tree for before/after comparisons: every entry below a root
// (symbolic links not followed) with its type, permission bits, and for a regular file its
// bytes, for a link its target. Times are left out: a call that changes nothing may still
// read or lock files.
#ifndef KAVI_TREE_STATE_H
#define KAVI_TREE_STATE_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kavitest.h"

namespace treestate {

using Tree = std::map<std::string, std::string>;

inline void Walk(const std::string &path, Tree &out) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    std::string what = std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) {
        what += " bytes " + kavitest::ReadFile(path);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof(target));
        if (n > 0) what += " -> " + std::string(target, static_cast<size_t>(n));
    }
    out[path] = what;
    if (!S_ISDIR(st.st_mode)) return;
    for (const std::string &name : kavitest::ListDir(path)) Walk(path + "/" + name, out);
}

// Every root's tree in one map.
inline Tree Take(const std::vector<std::string> &roots) {
    Tree t;
    for (const std::string &r : roots) Walk(r, t);
    return t;
}

// The entries that differ, for a failure message ("" when the trees are equal).
inline std::string Diff(const Tree &before, const Tree &after) {
    std::string out;
    for (const auto &[path, what] : before) {
        auto it = after.find(path);
        if (it == after.end()) {
            out += "  gone: " + path + "\n";
        } else if (it->second != what) {
            out += "  changed: " + path + "\n";
        }
    }
    for (const auto &[path, what] : after) {
        if (!before.count(path)) out += "  new: " + path + "\n";
    }
    return out;
}

}  // namespace treestate

#endif  // KAVI_TREE_STATE_H
