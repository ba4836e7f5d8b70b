// SPDX-License-Identifier: LGPL-2.1-or-later
// The send-stream decoder and change model on arbitrary commands: the input is read as
// records (u16 command, u16 length, payload of TLV attributes) that the target frames as a
// version 1 stream with valid checksums, so that the fuzzer reaches the model rather than
// stopping at the checksum. Whatever the commands, the model must neither crash nor loop;
// refusals are fine.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "btrfs_stream.h"
#include "diff_stream.h"

namespace {

bool Lookup(const std::string &path, kavi::policy::diff::Inode *out) {
    static const struct {
        const char *path;
        uint64_t ino;
        mode_t mode;
    } kTree[] = {{"", 256, S_IFDIR | 0755},    {"a", 257, S_IFDIR | 0755},
                 {"a/f", 258, S_IFREG | 0644}, {"b", 259, S_IFREG | 0644},
                 {"l", 260, S_IFLNK | 0777},   {"hl", 259, S_IFREG | 0644}};
    for (const auto &e : kTree)
        if (path == e.path) {
            *out = {e.ino, e.mode, 0, 0, 100, 0};
            return true;
        }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<kavitest::btrfs::Command> commands;
    for (size_t at = 0; at + 4 <= size;) {
        const uint16_t cmd = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
        size_t len = static_cast<size_t>(data[at + 2] | data[at + 3] << 8);
        at += 4;
        if (len > size - at) len = size - at;
        commands.push_back({cmd, {}, std::string(reinterpret_cast<const char *>(data + at), len)});
        at += len;
    }
    const std::string stream = kavitest::btrfs::EncodeStream(commands);
    kavi::policy::diff::Differ differ(Lookup, "@kavisnap_staging");
    std::string why;
    std::vector<kavi::policy::diff::Entry> out;
    if (differ.Feed(stream.data(), stream.size(), &why)) differ.Finish(&out, &why);
    return 0;
}
