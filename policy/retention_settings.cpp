// SPDX-License-Identifier: LGPL-2.1-or-later
// The snapshot maximum's setting as the snapshot library reads it, and the lines it does not.
//
// The appliance's settings file holds KEY=VALUE lines that shells source: the platform's reader
// takes a line for a key only when it starts with KEY and "=" (no space, no "export"), as a
// shell's assignment would. A line written otherwise ("max_snapshots_per_volume = 300") is
// no setting at all and the default applies; nothing would say so. This module finds such
// lines so that the messages about the maximum can name them. It reads, never writes.
#include <errno.h>
#include <fcntl.h>
#include <kavilayout.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kavicore.hpp>
#include <new>

#include "retention.h"

namespace kavi::policy {
namespace {

constexpr char kModule[] = "retention_settings";
constexpr char kSettingsPath[] = KAVI_SETTINGS_PATH;
constexpr char kMaximumKey[] = "max_snapshots_per_volume";
constexpr size_t kMostSettingsBytes = 1024 * 1024;

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool StartsWithKeyFolded(std::string_view text, std::string_view key) {
    if (text.size() < key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != tolower(key[i])) return false;
    return text.size() == key.size() || !IsNameByte(text[key.size()]);
}

std::string_view SkipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// 1 read, 0 absent, -1 failure (code and sentence in *code and *why, nothing reported).
int ReadSettings(std::string *text, int *code, std::string *why) {
    const std::string path = kSettingsPath;
    kavi::core::Fd fd(open(kSettingsPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd && errno == ENOENT) return 0;
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        *code = ERR_OPEN_FAILED;
        *why = "settings file " + path + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *code = ERR_NOT_REGULAR_FILE;
        *why = "settings file " + path + " is not a regular file";
        return -1;
    }
    char buf[65536];
    while (text->size() < kMostSettingsBytes) {
        const ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *code = ERR_READ_FAILED;
            *why = "settings file " + path + ": " + strerror(errno);
            return -1;
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    return 1;
}

}  // namespace

std::vector<std::string> UnreadSettingLines(const std::string &text, const std::string &key) {
    std::vector<std::string> out;
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        ++lineNo;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            continue;  // the platform reads this one
        std::string_view rest = SkipBlanks(line);
        if (rest.starts_with("export ") || rest.starts_with("export\t"))
            rest = SkipBlanks(rest.substr(6));
        if (!StartsWithKeyFolded(rest, key)) continue;
        out.push_back("line " + std::to_string(lineNo) + ": '" + Shown(line) + "'");
    }
    return out;
}

std::string UnreadMaximumNote() {
    std::string text, why;
    int code = 0;
    if (ReadSettings(&text, &code, &why) <= 0) return "";
    const std::vector<std::string> lines = UnreadSettingLines(text, kMaximumKey);
    if (lines.empty()) return "";
    std::string note = std::string("; ") + kSettingsPath + " has " +
                       (lines.size() == 1 ? "a line" : "lines") + " naming " + kMaximumKey +
                       " that the snapshot library does not read (";
    for (size_t i = 0; i < lines.size(); ++i) note += (i ? ", " : "") + lines[i];
    return note + "): the setting is read only from a line " + kMaximumKey +
           "=N, with no space around '='";
}

}  // namespace kavi::policy

using namespace kavi::policy;

using kavi::policy::Fail;
using kavi::policy::kCodeBelow;

extern "C" int KAVISnapPolicyMaximumUnreadLines(KAVCSzList **ppListLines) {
    return kavi::policy::Guard(kModule, -1, [&]() -> int {
        POLICY_CHECK(ppListLines && *ppListLines, "no list given");
        std::string text, why;
        int code = 0;
        const int r = ReadSettings(&text, &code, &why);
        if (r < 0) return Fail(code, kModule, __LINE__, why);
        if (r == 0) return 0;
        int n = 0;
        for (const std::string &line : UnreadSettingLines(text, kMaximumKey)) {
            if (KAVCSzListPush(ppListLines, line.c_str()) < 0)
                return Fail(ERR_OUT_OF_MEMORY, kModule, __LINE__, "out of memory");
            ++n;
        }
        return n;
    });
}
