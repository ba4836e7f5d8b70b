// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings files of KEY=VALUE or KEY="VALUE" lines, and the directory test. A line ends at
// its newline, or at a carriage return right before it (files written with CRLF line ends
// read as the same settings); a carriage return anywhere else belongs to the value.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core_internal.h"
#include "file_io.h"

namespace {

constexpr char kModule[] = "key_value_file";

}  // namespace

extern "C" {

int KAVCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, size_t cbBuf,
                        int iFlags) {
    CORE_CHECK(
        szPath != nullptr && szKey != nullptr && *szKey != '\0' && szBuf != nullptr && cbBuf != 0,
        -1);
    szBuf[0] = '\0';
    return kavi::core::Guard(kModule, -1, [&] {
        kavi::core::FileBuffer buf;
        int rc = kavi::core::ReadWhole(AT_FDCWD, szPath, buf, nullptr, kModule, true);
        if (rc == 0) {
            CORE_FAIL(ERR_OPEN_FAILED);
            return -1;
        }
        if (rc < 0) return -1;
        std::string_view view = buf.view(), key(szKey), value;
        bool found = false;
        size_t pos = 0;
        while (pos < view.size()) {
            size_t end = view.find('\n', pos);
            if (end == view.npos) end = view.size();
            std::string_view line = view.substr(pos, end - pos);
            pos = end + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            // Exactly KEY= at the start of the line; the last assignment wins, as when the
            // file is sourced by a shell.
            if (line.size() > key.size() && line[key.size()] == '=' && line.starts_with(key)) {
                value = line.substr(key.size() + 1);
                found = true;
            }
        }
        if (!found) {
            CORE_FAIL(ERR_KEY_NOT_FOUND);
            return 0;
        }
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        kavi::core::CopyOut(value, szBuf, cbBuf);
        return 1;
    });
}

int KAVCFileCheckDir(const char *szPath) {
    struct stat st {};
    CORE_CHECK(szPath != nullptr, 0);
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // extern "C"
