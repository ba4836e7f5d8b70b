// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: `volumes`, the btrfs volumes of this machine, so that a front end can offer them
// without a name typed in. A volume is a btrfs file system mounted at /NAME: the mount table
// is read, never a directory others could write, and every name is checked by the library.
#include <kavivolumesnapshot.h>
#include <mntent.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>

#include "kavisnap.h"
#include "kavisnap_cli.h"
#include "kavisnap_json.h"

namespace kavi::tool {
namespace {

// The NAME of a mount point "/NAME", or "" for anything deeper, the root or a hidden name.
std::string TopLevelName(const char *dir) {
    if (dir[0] != '/' || dir[1] == '\0' || dir[1] == '.') return "";
    if (strchr(dir + 1, '/') != nullptr) return "";
    return dir + 1;
}

// Sorted and unique: a volume mounted twice at one place is one volume.
bool BtrfsVolumes(std::set<std::string> *out) {
    FILE *table = setmntent("/proc/self/mounts", "re");
    if (!table) return false;
    while (const struct mntent *m = getmntent(table)) {
        if (strcmp(m->mnt_type, "btrfs") != 0) continue;
        const std::string name = TopLevelName(m->mnt_dir);
        if (!name.empty() && KAVIVolumeSnapCheckSupport(name.c_str(), nullptr) == 0)
            out->insert(name);
    }
    endmntent(table);
    return true;
}

struct VolumesOptions {
    bool json = false;
};

int CmdVolumes(const VolumesOptions &o) {
    const bool asJson = o.json;
    std::set<std::string> names;
    ClearError();
    if (!BtrfsVolumes(&names))
        return Fail(asJson, "volumes", "the mount table /proc/self/mounts cannot be read");
    if (asJson) {
        json arr = json::array();
        for (const std::string &n : names) arr.push_back({{"name", n}});
        PrintJson({{"volumes", arr}});
    } else {
        for (const std::string &n : names) printf("%s\n", Printable(n).c_str());
    }
    return kExitOk;
}

}  // namespace

void AddVolumeCommands(CLI::App &app, int &status) {
    auto [c, o] = Command(app, "volumes",
                          "list the volumes: btrfs file systems mounted at /NAME, one name a line",
                          status, CmdVolumes);
    AddJson(c, o.json);
}

}  // namespace kavi::tool
