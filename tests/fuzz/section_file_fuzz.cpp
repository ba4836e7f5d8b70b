// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target: the core platform's section-file reader and writer on arbitrary file bytes.
// Input: a control byte, a section name and key/value texts separated by NUL bytes, then the
// file bytes. Checks, besides no crash and no sanitizer report:
//   - the reader agrees with the model (fuzz_model.h): the heads, a section's keys;
//   - a writer that refuses leaves the file byte for byte as it was;
//   - a set section reads back as exactly what was set, every other section unchanged, and
//     every byte before the section's head kept;
//   - a removed section is gone, every other section unchanged;
//   - an added section reads back as added; the old bytes stay its prefix.
#include <kavicore.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz_model.h"

namespace {

std::string gPath;

std::string Read() { return fuzzmodel::ReadFile(gPath); }

void Write(std::string_view bytes) {
    FILE *f = fopen(gPath.c_str(), "wbe");
    if (!f) abort();
    if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
}

// Every section but `except` reads the same in both files.
void OthersUnchanged(std::string_view before, std::string_view after, const std::string &except) {
    std::set<std::string> names;
    for (const std::string &n : fuzzmodel::Heads(before)) names.insert(n);
    for (const std::string &n : names) {
        if (n == except) continue;
        fuzzmodel::Section a, b;
        bool inA = fuzzmodel::Get(before, n, &a), inB = fuzzmodel::Get(after, n, &b);
        if (inA != inB || a != b)
            fuzzmodel::Mismatch("a section the writer was not asked to change changed");
    }
}

fuzzmodel::Section Platform(const std::string &name, int *rc) {
    KAVCSzHash *h = KAVCSzHashAlloc(8);
    *rc = KAVCFileGetSection(gPath.c_str(), name.c_str(), &h);
    fuzzmodel::Section out;
    KAVCSzList *keys = KAVCSzListAlloc(8);
    KAVCSzHashEnumKey(h, &keys);
    for (int i = 0; i < keys->nItem; ++i) {
        const char *k = KAVCSzListGet(keys, i);
        out[k] = KAVCSzHashGetValue(h, k);
    }
    KAVCSzListFree(keys);
    KAVCSzHashFree(h);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/dev/shm/kavifuzz.XXXXXX";
    if (!mkdtemp(dir)) {
        char alt[] = "/tmp/kavifuzz.XXXXXX";
        if (!mkdtemp(alt)) abort();
        gPath = std::string(alt) + "/file";
    } else {
        gPath = std::string(dir) + "/file";
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    const unsigned control = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    // Up to five NUL-terminated texts: section name, key1, value1, key2, value2.
    std::string texts[5];
    for (std::string &t : texts) {
        size_t z = in.find('\0');
        if (z == std::string_view::npos || z > 64) break;
        t.assign(in.substr(0, z));
        in.remove_prefix(z + 1);
    }
    const std::string_view file = in;
    std::vector<std::string> heads = fuzzmodel::Heads(file);
    // Mostly work on a section the file has.
    std::string name = texts[0];
    if ((control & 1) && !heads.empty()) name = heads[(control >> 4) % heads.size()];

    Write(file);
    // Reader: heads and one section.
    KAVCSzList *list = KAVCSzListAlloc(8);
    int n = KAVCFileEnumSection(gPath.c_str(), &list);
    if (n != static_cast<int>(heads.size()) || list->nItem != n) fuzzmodel::Mismatch("head count");
    for (int i = 0; i < n; ++i) {
        if (heads[static_cast<size_t>(i)] != KAVCSzListGet(list, i))
            fuzzmodel::Mismatch("head name");
    }
    KAVCSzListFree(list);
    if (!name.empty()) {
        int rc = 0;
        fuzzmodel::Section want;
        const bool found = fuzzmodel::Get(file, name, &want);
        fuzzmodel::Section got = Platform(name, &rc);
        if (rc != (found ? 1 : 0) || got != want) fuzzmodel::Mismatch("section keys");
        char value[64];
        if (!texts[1].empty()) {
            int r = KAVCFileGetSectionValue(gPath.c_str(), name.c_str(), texts[1].c_str(), value,
                                            sizeof(value));
            auto it = want.find(texts[1]);
            if ((r >= 0) != (found && it != want.end())) fuzzmodel::Mismatch("value presence");
            if (r >= 0 && it->second.substr(0, sizeof(value) - 1) != value)
                fuzzmodel::Mismatch("value text");
        }
    }

    // One writer.
    const std::string before(file);
    KAVCSzHash *h = KAVCSzHashAlloc(8);
    fuzzmodel::Section set;
    bool safe = fuzzmodel::SafeName(name);
    for (int i = 1; i + 1 < 5; i += 2) {
        if (texts[i].empty()) continue;
        KAVCSzHashSetValue(&h, texts[i].c_str(), texts[i + 1].c_str());
        set[texts[i]] = texts[i + 1];
    }
    // What is written is the hash's final content: a repeated key keeps its last value.
    for (const auto &[k, v] : set) safe = safe && fuzzmodel::SafeKey(k) && fuzzmodel::SafeValue(v);
    fuzzmodel::Section old;
    const bool existed = fuzzmodel::Get(before, name, &old);
    switch ((control >> 1) % 3) {
        case 0: {  // set the whole section
            int rc = KAVCFileSetSection(gPath.c_str(), name.c_str(), 0, h, nullptr);
            const std::string after = Read();
            if (!safe) {
                if (rc != -1 || after != before)
                    fuzzmodel::Mismatch("a refused set changed the file");
                break;
            }
            if (rc != 1) fuzzmodel::Mismatch("a safe set failed");
            fuzzmodel::Section got;
            if (!fuzzmodel::Get(after, name, &got) || got != set)
                fuzzmodel::Mismatch("set does not read back");
            OthersUnchanged(before, after, name);
            if (existed) {
                size_t head = 0;
                for (std::string_view l : fuzzmodel::Lines(before)) {
                    std::string_view hn;
                    if (fuzzmodel::IsHead(l, &hn) && hn == name) break;
                    head += l.size();
                }
                if (after.compare(0, head, before, 0, head) != 0)
                    fuzzmodel::Mismatch("bytes before the head changed");
            } else if (after.compare(0, before.size(), before) != 0) {
                fuzzmodel::Mismatch("an appended section moved old bytes");
            }
            break;
        }
        case 1: {  // remove
            if (name.empty()) break;
            int rc = KAVCFileRemoveSection(gPath.c_str(), name.c_str());
            const std::string after = Read();
            if (rc != (existed ? 1 : 0)) fuzzmodel::Mismatch("remove result");
            if (!existed && after != before)
                fuzzmodel::Mismatch("removing nothing changed the file");
            fuzzmodel::Section none;
            if (fuzzmodel::Get(after, name, &none))
                fuzzmodel::Mismatch("a removed section is still there");
            OthersUnchanged(before, after, name);
            break;
        }
        case 2: {  // add
            int rc = KAVCFileAddSection(gPath.c_str(), name.c_str(), h, nullptr);
            const std::string after = Read();
            if (!safe) {
                if (rc != -1 || after != before)
                    fuzzmodel::Mismatch("a refused add changed the file");
                break;
            }
            if (existed) {
                if (rc != 0 || after != before)
                    fuzzmodel::Mismatch("adding a present section changed the file");
                break;
            }
            fuzzmodel::Section got;
            if (rc != 1 || !fuzzmodel::Get(after, name, &got) || got != set)
                fuzzmodel::Mismatch("add does not read back");
            if (after.compare(0, before.size(), before) != 0)
                fuzzmodel::Mismatch("add moved old bytes");
            break;
        }
    }
    KAVCSzHashFree(h);
    return 0;
}
