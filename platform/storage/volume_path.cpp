// SPDX-License-Identifier: LGPL-2.1-or-later
// The volume that holds a path: the longest mount point of the process's mount table that
// contains the path. The path is normalised lexically ("//", ".", "..") and the part of it
// that exists is resolved, so a link into another mount is judged where it leads.
#include <fcntl.h>
#include <kavistorage.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage_internal.h"

namespace {

constexpr char kModule[] = "volume_path";
// Lists the mounts of the calling process's own mount namespace, so the answer can differ between
// processes.
constexpr char kMountTable[] = "/proc/self/mountinfo";

using kavi::core::Fd;

// Keeps the components as a stack, which ".." pops; at the root it has no effect. "/a//b/../c/"
// gives "/a/c". The result starts with a slash and ends with one only when it is "/". Links are
// not consulted, so "link/.." vanishes wherever the link leads.
std::string Normalize(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

// The existing leading part resolved with realpath, the rest appended as it is.
std::string ResolveExisting(const std::string &path) {
    std::string head = path;
    std::string tail;
    // Each round moves the last component from head to tail until realpath succeeds. With /mnt a
    // link to /data and no "new" in it, "/mnt/new/x" shrinks to "/mnt" with tail "/new/x" and
    // gives "/data/new/x". The path must be absolute, or rfind would find no slash to cut at.
    for (;;) {
        std::unique_ptr<char, decltype(&free)> real(realpath(head.c_str(), nullptr), &free);
        if (real) {
            std::string out(real.get());
            // A head that resolves to "/" yields "//new" here; normalising makes it "/new", which
            // the prefix comparison in Contains relies on.
            if (!tail.empty()) out = Normalize(out + tail);
            return out;
        }
        // Only a missing component is worth a shorter try. On other errors, such as a denied
        // search, the unresolved path is judged as it stands.
        if ((errno != ENOENT && errno != ENOTDIR) || head == "/") return path;
        const size_t slash = head.rfind('/');
        tail = head.substr(slash) + tail;
        head = slash == 0 ? std::string("/") : head.substr(0, slash);
    }
}

// Reads a file that reports no size (a /proc file) whole.
int ReadAll(const char *szPath, std::string *pOut) {
    Fd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char chunk[16384];
    for (;;) {
        // A short read does not mean the end; only 0 does. After an error pOut may hold a part of
        // the file.
        const ssize_t n = read(fd.get(), chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        pOut->append(chunk, static_cast<size_t>(n));
    }
}

// Mount-table texts escape space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // A first digit of at most 3 keeps the value within one byte (\377 is 255). Anything
            // else is copied literally, backslash included.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. The output is not scanned again,
                // so an escaped backslash cannot begin a new escape.
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

struct Mount {
    std::string point;
    std::string source;
    std::string type;
};

// "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS"
bool ParseLine(std::string_view line, Mount *pMount) {
    // Splitting comes before unescaping, so a mount point with a space in it is still one field.
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 6) return false;
    // The number of optional fields varies, so the type is found by the dash. In "25 1 0:22 /
    // /data rw shared:1 - btrfs /dev/sda1 rw" the dash is field 7, the type 8 and the source 9.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) return false;
    pMount->point = Unescape(fields[4]);
    pMount->type = Unescape(fields[dash + 1]);
    pMount->source = dash + 2 < fields.size() ? Unescape(fields[dash + 2]) : std::string();
    return true;
}

bool Contains(const std::string &point, const std::string &path) {
    // The general test fails for the root: in "/a" the character after the prefix "/" is "a", not
    // a slash.
    if (point == "/") return true;
    // The match must end at a component boundary: "/vol1" contains "/vol1" and "/vol1/a" but not
    // "/vol10".
    return path.compare(0, point.size(), point) == 0 &&
           (path.size() == point.size() || path[point.size()] == '/');
}

// cbDst must be at least 1, since cbDst - 1 would wrap around at 0. A longer text is cut without
// notice.
void CopyCut(char *szDst, size_t cbDst, const std::string &src) {
    const size_t n = src.size() < cbDst - 1 ? src.size() : cbDst - 1;
    memcpy(szDst, src.data(), n);
    szDst[n] = '\0';
}

}  // namespace

// On failure pInfo stays as it was, because it is first written after the last check.
extern "C" int VolumePathParseEx(const char *szPath, KAVIVolumeInfo *pInfo) {
    STORAGE_CHECK(szPath != nullptr && pInfo != nullptr && szPath[0] != '\0');
    return kavi::storage::Guard(kModule, [&] {
        std::string path(szPath);
        if (path[0] != '/') {
            std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
            if (!cwd) {
                STORAGE_FAIL(ERR_ACCESS_FAILED);
                return -1;
            }
            path = std::string(cwd.get()) + "/" + path;
        }
        // Normalising first gives ResolveExisting the absolute path without a trailing slash that
        // its cutting needs.
        const std::string target = ResolveExisting(Normalize(path));

        std::string table;
        if (ReadAll(kMountTable, &table) != 0) {
            STORAGE_FAIL(ERR_READ_FAILED);
            return -1;
        }
        Mount best;
        bool found = false;
        Mount m;
        size_t at = 0;
        while (at < table.size()) {
            size_t end = table.find('\n', at);
            if (end == std::string::npos) end = table.size();
            // Of equal mount points the later one is on top.
            if (ParseLine(std::string_view(table).substr(at, end - at), &m) &&
                Contains(m.point, target) && (!found || m.point.size() >= best.point.size())) {
                best = m;
                found = true;
            }
            at = end + 1;
        }
        if (!found) {
            // Set before reporting, since no system call failed here and the reporter leaves errno
            // as it finds it.
            errno = ENOENT;
            STORAGE_FAIL(ERR_ACCESS_FAILED);
            return -1;
        }
        // A cut mount point would name another directory, so it is refused; device and type may be
        // cut.
        if (best.point.size() >= sizeof(pInfo->szMountPath)) {
            errno = ENAMETOOLONG;
            STORAGE_FAIL(ERR_OUT_OF_RANGE);
            return -1;
        }
        memset(pInfo, 0, sizeof(*pInfo));
        CopyCut(pInfo->szMountPath, sizeof(pInfo->szMountPath), best.point);
        CopyCut(pInfo->szDevice, sizeof(pInfo->szDevice), best.source);
        CopyCut(pInfo->szFsType, sizeof(pInfo->szFsType), best.type);
        return 0;
    });
}
