// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target: the deletion's rewrite of the metadata file, the pure step the removal pass
// runs between reading the file and replacing it (library/snapshot_rewrite.cpp). No file or
// volume is involved.
// Input: batch names, one per line, up to the first NUL byte; then the metadata file bytes.
// The rewritten bytes must equal the model's copy: every byte outside the removed sections
// kept, comment lines inside them kept at their place, the key lines and other lines of a
// removed section gone, a last line without newline unchanged. Each name's count of heads
// and the dropped lines of its first section must match the model as well.
#include <kavicore.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_model.h"
#include "snapshot_rewrite.h"

namespace {

struct Found {
    int nHeads = 0;
    std::string lines;
};

// What the rewrite must produce: the file without the sections whose head names a batch
// name, comment lines kept; and per name its heads and its first section's dropped lines.
std::string Model(std::string_view bytes, const std::set<std::string> &batch,
                  std::map<std::string, Found> *pFound) {
    std::string out;
    bool dropping = false;
    std::string *kept = nullptr;
    for (std::string_view l : fuzzmodel::Lines(bytes)) {
        std::string_view n;
        if (fuzzmodel::IsHead(l, &n)) {
            dropping = batch.count(std::string(n)) > 0;
            kept = nullptr;
            if (dropping) {
                Found &f = (*pFound)[std::string(n)];
                if (f.nHeads++ == 0) kept = &f.lines;
            } else {
                out.append(l);
            }
            continue;
        }
        if (!dropping || l.front() == '#' || l.front() == ';') {
            out.append(l);
        } else if (kept) {
            kept->append(l);
        }
    }
    return out;
}

// The pass offers only names that can be one path component.
bool PathSafe(const std::string &n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.size() <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t z = in.find('\0');
    std::string_view names = z == std::string_view::npos ? std::string_view() : in.substr(0, z);
    const std::string_view file = z == std::string_view::npos ? in : in.substr(z + 1);

    std::set<std::string> offered;
    for (std::string_view l : fuzzmodel::Lines(names)) {
        if (offered.size() >= 8) break;
        std::string n(fuzzmodel::Text(l));
        if (PathSafe(n)) offered.insert(n);
    }
    std::vector<kavi::snapshot::Target> targets;
    for (const std::string &n : offered) {
        kavi::snapshot::Target t;
        t.name = n;
        targets.push_back(std::move(t));
    }
    const std::string after = kavi::snapshot::RewriteWithout(file, targets);
    std::map<std::string, Found> found;
    if (after != Model(file, offered, &found)) {
        fuzzmodel::Mismatch("the rewrite lost or changed bytes");
    }
    for (const kavi::snapshot::Target &t : targets) {
        const Found f = found.count(std::string(t.name)) ? found[std::string(t.name)] : Found{};
        if (t.nHeads != f.nHeads) fuzzmodel::Mismatch("a name's heads were miscounted");
        if (t.lines != f.lines) fuzzmodel::Mismatch("a section's dropped lines were not kept");
    }
    return 0;
}
