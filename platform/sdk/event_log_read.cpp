// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the appliance's event log: the newest entries, oldest first. The log only grows
// by whole lines appended with one write (event_log.cpp), so reading backwards from the
// end in blocks finds the last lines without reading a long log whole. A line cut short
// by a full disk (the writer's only partial write) is returned as it stands.
#include <errno.h>
#include <fcntl.h>
#include <kavistorage.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <kavicore.hpp>
#include <string>

#include "event_log_common.h"

namespace {

constexpr size_t kBlock = 64 * 1024;

// Reads [offset, offset + n) whole; false on a read error.
bool ReadAt(int fd, off_t offset, char *buf, size_t n) {
    while (n > 0) {
        const ssize_t got = pread(fd, buf, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

// The last nMax lines of the file, oldest first; -1 on a read error (state set). Reads
// blocks backwards until the bytes read hold nMax line ends before the final one.
int LastLines(int fd, off_t size, int nMax, std::deque<std::string> *pLines) {
    std::string tail;
    off_t offset = size;
    std::string block(kBlock, '\0');
    long breaks = 0;  // line ends in tail, the file's final one not counted
    while (offset > 0 && breaks < nMax) {
        const size_t n = static_cast<size_t>(std::min<off_t>(offset, kBlock));
        offset -= static_cast<off_t>(n);
        if (!ReadAt(fd, offset, block.data(), n)) {
            SDK_FAIL(ERR_READ_FAILED);
            return -1;
        }
        tail.insert(0, block.data(), n);
        breaks = std::count(tail.begin(), tail.end(), '\n') - (tail.back() == '\n' ? 1 : 0);
    }
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    size_t end = tail.size();
    while (static_cast<int>(pLines->size()) < nMax && !tail.empty()) {
        const size_t nl = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
        const size_t start = nl == std::string::npos ? 0 : nl + 1;
        // A line that began before `offset` was not read whole: leave it out.
        if (nl == std::string::npos && offset > 0) break;
        pLines->push_front(tail.substr(start, end - start));
        if (nl == std::string::npos) break;
        end = nl;
    }
    return 0;
}

int GetLatest(int nMax, KAVCSzList **ppList) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the reader; O_NOFOLLOW: a link
    // there is refused as the writer refuses it.
    const int fd =
        open(KAVI_EVENT_LOG_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) return 0;
    if (fd < 0 && errno == ELOOP) {
        SDK_FAIL(ERR_NOT_REGULAR_FILE);
        return -1;
    }
    if (fd < 0) {
        SDK_FAIL(ERR_OPEN_FAILED);
        return -1;
    }
    kavi::core::Fd holder(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SDK_FAIL(ERR_ACCESS_FAILED);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        SDK_FAIL(ERR_NOT_REGULAR_FILE);
        return -1;
    }
    std::deque<std::string> lines;
    if (LastLines(fd, st.st_size, nMax, &lines) < 0) return -1;
    int added = 0;
    for (const std::string &line : lines) {
        if (KAVCSzListPush(ppList, line.c_str()) < 0) return -1;
        ++added;
    }
    return added;
}

}  // namespace

extern "C" int KAVILogGetLatest(int nMax, KAVCSzList **ppList) {
    SDK_CHECK(nMax >= 1 && ppList != nullptr && *ppList != nullptr);
    return kavi::sdk::Guard([&] { return GetLatest(nMax, ppList); });
}
