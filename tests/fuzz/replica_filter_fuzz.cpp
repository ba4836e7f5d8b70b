// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target: the privilege filter of a receive on arbitrary bytes (the first byte chooses
// the mode and where the input is cut in two). Checks, besides no crash and no sanitizer
// report:
//   - fed whole or in two pieces, it gives the same answer and the same bytes;
//   - what it passes, unless privileges are kept, holds no device node, no mode with a
//     set-uid or set-gid bit and no file capability, and every command it passes is whole.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "replica_stream.h"
#include "replica_stream_filter.h"

namespace {

using namespace kavi::policy::replica;

struct Result {
    bool ok;
    std::string out;
};

Result Run(const std::string &in, bool keep, size_t cut) {
    StreamFilter f(keep, LeftOutPaths{});
    Result r{true, ""};
    std::string why;
    r.ok = f.Feed(in.data(), cut, &r.out, &why) &&
           f.Feed(in.data() + cut, in.size() - cut, &r.out, &why);
    return r;
}

uint64_t Get64(const uint8_t *p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// Aborts on a command of `out` that carries a privilege.
void CheckNoPrivilege(const std::string &out) {
    if (out.size() < kavi::policy::send_stream::kStreamHeader) return;
    const auto *b = reinterpret_cast<const uint8_t *>(out.data());
    size_t at = kavi::policy::send_stream::kStreamHeader;
    while (at + kCmdHeader <= out.size()) {
        const size_t len = Get32(b + at);
        const uint16_t cmd = Get16(b + at + 4);
        if (at + kCmdHeader + len > out.size()) abort();  // a cut command was passed
        std::vector<CommandAttr> attrs;
        DecodeAttrs(b + at + kCmdHeader, len, &attrs);
        for (const CommandAttr &a : attrs) {
            if (a.type == 5 && a.len == 8 && (cmd == 5 || cmd == 6 || cmd == 7 || cmd == 18)) {
                const uint64_t mode = Get64(a.value);
                if (mode & (S_ISUID | S_ISGID)) abort();
                if (cmd != 18 && (S_ISCHR(mode) || S_ISBLK(mode))) abort();
            }
            if (a.type == 13 && cmd == 13 && a.len == 19 &&
                memcmp(a.value, "security.capability", 19) == 0)
                abort();
        }
        at += kCmdHeader + len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool keep = data[0] & 1;
    const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t cut = in.empty() ? 0 : (data[0] >> 1) % (in.size() + 1);
    const Result whole = Run(in, keep, in.size()), split = Run(in, keep, cut);
    if (whole.ok != split.ok || (whole.ok && whole.out != split.out)) abort();
    if (whole.ok && !keep) CheckNoPrivilege(whole.out);
    return 0;
}
