// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: helpers every command family shares: failure messages, tables, and the
// library reads that several commands make (names, attributes, holders).
#include <errno.h>
#include <kavisnappolicy.h>
#include <kavivolumesnapshot.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <kavicore.hpp>

#include "kavisnap.h"
#include "kavisnap_json.h"

namespace kavi::tool {

// Turns failed library calls into messages and exit codes, checks volumes and snapshots before a
// command works on them, reads names, attributes and holders, and lays out tables. The failure
// code travels in the library's last-error value: it is cleared before a call, and the Fail family
// reads it afterwards, so other library calls should not come in between. SayFailure writes the
// message to standard error, Fail adds the JSON error and gives the exit code, and the other
// failure helpers and checks end in Fail.
void ClearError() { KAVCErrSetEx(0, "", 0); }

namespace {

// The commands that replication runs on the far side (another host, or a child here): the
// side that ran them reads their failure line.
bool RunByReplication(const char *what) {
    return strcmp(what, "send") == 0 || strcmp(what, "receive") == 0;
}

// The reason without the code's tag that this tool put at its end (" (NAME 0xHHHH)" or
// ": MEANING (NAME 0xHHHH)"): the failure line carries the code in fields of its own.
std::string WithoutCodeTag(const std::string &detail, int code) {
    // The longer tag has to be tried first: DescribeCode's text for a named code ends in the same
    // "(NAME 0xHHHH)", so the short tag would match as well and leave ": MEANING" behind. A detail
    // that is nothing but DescribeCode's text loses only the parenthesis and keeps its meaning.
    for (const std::string &tag : {": " + DescribeCode(code), " " + CodeTag(code)})
        if (detail.size() > tag.size() &&
            detail.compare(detail.size() - tag.size(), tag.size(), tag) == 0)
            return detail.substr(0, detail.size() - tag.size());
    return detail;
}

}  // namespace

void SayFailure(const char *what, const std::string &detail, int code) {
    std::string text = std::string("kavisnap: ") + what + ": " + detail + "\n";
    char line[KAVI_SNAP_REPLICA_FAILURE_LINE_MAX + 1];
    // The extra line is for a program that reads the output, so it is left out when standard error
    // is a terminal. If it cannot be built, the plain message still goes out.
    if (RunByReplication(what) && !isatty(STDERR_FILENO) &&
        KAVISnapReplicaFailureLine(code, WithoutCodeTag(detail, code).c_str(), line, sizeof(line)) >
            0)
        text += line;
    // One write: a failure line never stands apart from the message it closes.
    fflush(stderr);
    // write may take only part of the text or be interrupted by a signal, so the loop goes on from
    // what is done. Any other error ends it quietly, as there is no better place to report it.
    for (size_t done = 0; done < text.size();) {
        const ssize_t w = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

int Fail(bool asJson, const char *what, const std::string &detail, int code) {
    SayFailure(what, detail, code);
    if (asJson) {
        json err = {{"command", what}, {"message", detail}, {"code", nullptr}};
        // Code 0 means that no code was recorded, which the JSON shows as null.
        if (code != 0) err["code"] = JsonCode(code);
        PrintJson({{"error", err}});
    }
    return kExitFailed;
}

// Reports like Fail but returns its own exit status, so a caller can tell a wrong command line
// from a failed operation.
int Usage(bool asJson, const char *what, const std::string &detail) {
    Fail(asJson, what, detail, ERR_BAD_ARGUMENT);
    return kExitUsage;
}

namespace {

// The reason for a failed call, and the advice for a caller without root.
std::string WithPermissionAdvice(const std::string &detail, int code, int savedErrno) {
    // Answers about the data itself are not permission problems, whoever asks.
    const bool answer = code == ERR_KEY_NOT_FOUND || code == ERR_SECTION_NOT_FOUND ||
                        code == ERR_BAD_ARGUMENT || code == ERR_FS_NOT_SUPPORTED ||
                        code == ERR_SNAPSHOT_NOT_FOUND || code == ERR_SNAPSHOT_LOCKED ||
                        code == ERR_SNAPSHOT_EXISTS;
    // The advice is added when errno names a permission problem, even for root, or when a caller
    // without root gets anything but an answer. Without root and without such an errno,
    // ERR_SNAPSHOT_NOT_FOUND stays as it is, while a failure with code 0 gets the advice.
    if (savedErrno == EACCES || savedErrno == EPERM || (geteuid() != 0 && !answer))
        return detail + "; permission denied: kavisnap needs root (run it as root)";
    return detail;
}

// Used by LastReason, which has no Request and so cannot say which name or value was wrong.
constexpr char kGenericInvalid[] =
    "invalid name or value: a name is one path component (not empty, '.' or '..', no '/', at "
    "most 255 bytes) and a value holds no line break";

// Why a failure that set no code failed: the policy layer's sentence when it recorded one.
std::string ReasonWithoutCode() {
    const std::string layer = KAVISnapPolicyErrText();
    return layer.empty() ? "failed, and no reason was recorded" : layer;
}

}  // namespace

std::string LastReason() {
    // Saved first, because the calls that build the text may change errno before the permission
    // check needs it.
    const int saved = errno;
    const int code = KAVCErrGet();
    std::string detail = code == 0 ? ReasonWithoutCode() : DescribeCode(code);
    if (code == ERR_BAD_ARGUMENT) detail = std::string(kGenericInvalid) + " " + DescribeCode(code);
    return WithPermissionAdvice(detail, code, saved);
}

int FailLast(bool asJson, const char *what) {
    const int code = KAVCErrGet();
    return Fail(asJson, what, LastReason(), code);
}

int FailPolicy(bool asJson, const char *what, const std::string &said) {
    // An empty policy text means that the failure came from the library below, so its last error
    // is reported and the caller's sentence is dropped.
    if (KAVISnapPolicyErrText()[0] == '\0') return FailLast(asJson, what);
    return Fail(asJson, what, said, KAVCErrGet());
}

int FailPolicy(bool asJson, const char *what) {
    return FailPolicy(asJson, what, KAVISnapPolicyErrText());
}

int FailLast(const Request &request) {
    // Both values are taken before WhatIsInvalid and WhyVolumeFilesFail run, since those may
    // change them.
    const int saved = errno;
    const int code = KAVCErrGet();
    std::string detail;
    if (code == ERR_BAD_ARGUMENT) detail = WhatIsInvalid(request);
    // Goes from the most specific explanation to the most general: the invalid part of the
    // request, then trouble with the volume's files, then LastReason through the other FailLast.
    if (detail.empty() && !request.volume.empty())
        detail = WhyVolumeFilesFail(request.volume, code);
    if (detail.empty()) return FailLast(request.json, request.what);
    return Fail(request.json, request.what,
                WithPermissionAdvice(detail + " " + CodeTag(code), code, saved), code);
}

int CheckVolumeName(const std::string &volume, bool asJson, const char *what) {
    // Counts bytes, not characters, so a name in a multi-byte script reaches the limit sooner; a
    // name of exactly the maximum passes.
    if (volume.size() <= kVolumeNameMax) return kExitOk;
    return Fail(asJson, what,
                "invalid name: the volume name is " + std::to_string(volume.size()) +
                    " bytes long, at most " + std::to_string(kVolumeNameMax) +
                    " are possible: the files of a volume are named after it, and the longest, " +
                    kavi::storage::LayoutPath(KAVI_LAYOUT_SYS_LOCK_FILE, "VOLUME") +
                    ", must be a file name of at most 255 bytes " + CodeTag(ERR_BAD_ARGUMENT),
                ERR_BAD_ARGUMENT);
}

// The support check only says that the volume is unusable; the rest works out why, so that a wrong
// name, another file system, a missing mount and an unreadable path each get their own message.
int RequireVolume(const std::string &volume, bool asJson, const char *what) {
    if (int rc = CheckVolumeName(volume, asJson, what)) return rc;
    ClearError();
    if (KAVIVolumeSnapCheckSupport(volume.c_str(), nullptr) == 0) return kExitOk;
    const int code = KAVCErrGet();
    const std::string shown = "'" + Printable(volume) + "'";
    const std::string path = Printable(kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, volume));
    // The Request carries the volume name, which lets FailLast look for what is wrong with it.
    if (code == ERR_BAD_ARGUMENT) return FailLast(Request{what, asJson, volume, {}, {}});
    if (code == ERR_FS_NOT_SUPPORTED)
        return Fail(asJson, what,
                    "volume " + shown + " is not a btrfs volume: " + path + " is not on btrfs " +
                        CodeTag(code),
                    code);
    struct stat st;
    const std::string mount = kavi::storage::LayoutPath(KAVI_LAYOUT_VOLUME, volume);
    // Keeps errno as the result, with 0 for a path that exists. lstat does not follow a symbolic
    // link at the path itself, so a dangling link counts as present.
    const int found = lstat(mount.c_str(), &st) == 0 ? 0 : errno;
    // The check can fail without setting a code; the message and the JSON still need one, so this
    // one stands in.
    const int shownCode = code ? code : ERR_FS_NOT_SUPPORTED;
    // ENOTDIR means that a parent in the path is not a directory, so nothing can be at the path
    // either.
    if (found == ENOENT || found == ENOTDIR)
        return Fail(asJson, what,
                    "volume " + shown + " does not exist: nothing is at " + path +
                        " (is the volume mounted there?) " + CodeTag(shownCode),
                    shownCode);
    // If lstat failed, the system's reason is the useful one; if the path exists, only the
    // library's code is left to explain the failure.
    const std::string why =
        found ? std::string(strerror(found)) + " " + CodeTag(shownCode) : DescribeCode(shownCode);
    return Fail(
        asJson, what,
        "volume " + shown + " is not a btrfs volume: " + path + " cannot be examined: " + why,
        shownCode);
}

int RequireSnapshot(const std::string &volume, const std::string &snapshot, bool asJson,
                    const char *what) {
    // Comes first, so a missing volume is reported as such and not as a missing snapshot.
    if (int rc = RequireVolume(volume, asJson, what)) return rc;
    std::vector<std::string> names;
    // A list that cannot be read is kept apart from a list without the name, which would wrongly
    // say that the snapshot does not exist.
    if (!SnapshotNames(volume, &names)) return FailLast(Request{what, asJson, volume, {}, {}});
    if (std::find(names.begin(), names.end(), snapshot) != names.end()) return kExitOk;
    return Fail(asJson, what,
                "no snapshot '" + Printable(snapshot) + "' on volume " + Printable(volume) +
                    " (kavisnap list " + Printable(volume) + " shows them)",
                ERR_SNAPSHOT_NOT_FOUND);
}

int CheckKeyValue(bool force, bool asJson, const char *what, const std::string &key,
                  const std::string &value) {
    // With position 0, rfind tests only the start of the key: "subvol_id" is refused without
    // --force, "my_subvol_id" is not.
    if (key.rfind("subvol_", 0) == 0 && !force)
        return Fail(asJson, what,
                    "'" + Printable(key) +
                        "' is filled by the library from the subvolume; setting it would forge "
                        "the snapshot's recorded identity (add --force to set it anyway)",
                    ERR_BAD_ARGUMENT);
    // Applies with --force too, and is exact: "True" and "1" are refused.
    if (key == "hide" && value != "true" && value != "false")
        return Fail(asJson, what, "hide takes true or false, not '" + Printable(value) + "'",
                    ERR_BAD_ARGUMENT);
    return kExitOk;
}

std::string DescribeCode(int code) {
    char buf[160];
    const char *name = KAVCErrName(code);
    // A code without a name gives only its number, such as "error 0x1F00" for 0x1F00, with no
    // parenthesis.
    if (name)
        snprintf(buf, sizeof(buf), "%s (%s 0x%04X)", KAVCErrText(code), name,
                 static_cast<unsigned>(code));
    else
        snprintf(buf, sizeof(buf), "error 0x%04X", static_cast<unsigned>(code));
    return buf;
}

bool NamesCode(const std::string &text, int code) {
    const char *name = KAVCErrName(code);
    // The opening parenthesis and the " 0x" are part of the search, so a longer name that merely
    // contains this one does not match. The pattern must stay in step with DescribeCode and
    // CodeTag.
    return name && text.find(std::string("(") + name + " 0x") != std::string::npos;
}

std::string CodeTag(int code) {
    char buf[96];
    const char *name = KAVCErrName(code);
    // WithoutCodeTag compares against this exact text, so messages that carry a tag have to take
    // it from here.
    snprintf(buf, sizeof(buf), "(%s 0x%04X)", name ? name : "error", static_cast<unsigned>(code));
    return buf;
}

std::string DescribeLastError() { return DescribeCode(KAVCErrGet()); }

// Appends to out without clearing it, and only after both library reads have succeeded, so a
// failure leaves it as it was.
bool Attributes(const std::string &vol, const std::string &snap, AttrList *out) {
    kavi::core::Hash hash(KAVCSzHashAlloc(64));
    if (!hash || KAVIVolumeSnapAttrList(vol.c_str(), snap.c_str(), hash.address()) < 0)
        return false;
    kavi::core::List keys(KAVCSzListAlloc(64));
    if (!keys || KAVCSzHashEnumKey(hash.get(), keys.address()) < 0) return false;
    for (const std::string &k : kavi::core::Items(keys.get())) {
        const char *v = KAVCSzHashGetValue(hash.get(), k.c_str());
        // A key without a value is kept, with an empty text.
        out->emplace_back(k, v ? v : "");
    }
    return true;
}

// The first match wins. A missing key and an empty value both give "", so a caller that must tell
// them apart has to search the list itself.
std::string Lookup(const AttrList &attrs, const char *key) {
    for (const auto &[k, v] : attrs)
        if (k == key) return v;
    return "";
}

// False means that the holders could not be read; a snapshot nobody holds gives true and an empty
// list.
bool Holders(const std::string &vol, const std::string &snap, std::vector<std::string> *out) {
    kavi::core::List list(KAVCSzListAlloc(16));
    if (!list || KAVIVolumeSnapSysLockInitiatorList(vol.c_str(), snap.c_str(), list.address()) < 0)
        return false;
    *out = kavi::core::Items(list.get());
    return true;
}

bool SnapshotNames(const std::string &vol, std::vector<std::string> *out) {
    kavi::core::List list(KAVCSzListAlloc(512));
    if (!list || KAVIVolumeSnapList(vol.c_str(), list.address()) < 0) return false;
    *out = kavi::core::Items(list.get());
    return true;
}

// The text names no time zone, so whoever prints it has to say that it is UTC: 0 gives "1970-01-01
// 00:00:00". A time that cannot be converted gives an empty text.
std::string UtcText(time_t t) {
    struct tm tm;
    char buf[32];
    if (!gmtime_r(&t, &tm) || !strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm)) return "";
    return buf;
}

std::string Join(const std::vector<std::string> &v, const char *sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

// Asks for each holder's count separately. A failure midway leaves the earlier holders in out, so
// its content counts only when the result is true.
bool HolderCountsOf(const std::string &vol, const std::string &snap, HolderCounts *out) {
    std::vector<std::string> names;
    if (!Holders(vol, snap, &names)) return false;
    for (const std::string &h : names) {
        unsigned count = 0;
        if (KAVIVolumeSnapSysLockGet(vol.c_str(), snap.c_str(), h.c_str(), &count) < 0)
            return false;
        out->emplace_back(h, count);
    }
    return true;
}

std::string HoldersText(const HolderCounts &holders) {
    std::string out;
    for (const auto &[name, count] : holders) {
        std::string shown = Printable(name);
        // The characters tested are the ones this format itself uses, so a name holding one is
        // quoted to keep the list readable without doubt: "a, b" held twice becomes 'a, b' (2). An
        // empty name is quoted too, or nothing would show in its place.
        if (shown.empty() || shown.find_first_of(",() '") != std::string::npos) {
            std::string quoted = "'";
            // Printable has already doubled the backslashes of the name, so \' can only mean a
            // quote inside it.
            for (char c : shown) quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
            shown = quoted + "'";
        }
        out += (out.empty() ? "" : ", ") + shown + " (" + std::to_string(count) + ")";
    }
    return out;
}

// Works in two passes, because a column's width is known only after every row has been measured.
// Rows may differ in length.
void PrintTable(const std::vector<std::vector<std::string>> &rows,
                const std::vector<size_t> &maxColumns) {
    std::vector<std::vector<std::string>> cells;
    std::vector<size_t> width;
    for (const auto &r : rows) {
        cells.emplace_back();
        for (size_t i = 0; i < r.size(); ++i) {
            // A limit of 0, or none given for the column, leaves its cells uncut.
            const size_t max = i < maxColumns.size() ? maxColumns[i] : 0;
            // Escaping comes before cutting and measuring, since it can lengthen the text and
            // CutToWidth expects printable input.
            cells.back().push_back(max ? CutToWidth(Printable(r[i]), max) : Printable(r[i]));
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], DisplayWidth(cells.back().back()));
        }
    }
    for (const auto &r : cells) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // Pads by display columns and not bytes, so names with wide or multi-byte characters
            // still line up. In a column 11 wide, "data" gets 11 - 4 + 2 = 9 spaces. The width is
            // the largest in the column, so the subtraction cannot go below zero.
            if (i + 1 < r.size()) line += std::string(width[i] - DisplayWidth(r[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        printf("%s\n", line.c_str());
    }
}

}  // namespace kavi::tool
