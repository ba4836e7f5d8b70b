// SPDX-License-Identifier: LGPL-2.1-or-later
// The pure rewrite step of a deletion (see snapshot_rewrite.h for its invariants).
#include "snapshot_rewrite.h"

#include <kavicore.h>

#include <unordered_map>

namespace kavi::snapshot {

namespace {

// The target a head line names, or null. A head is looked up by the text between its
// brackets and then confirmed by the platform's match: one comparison per head, not one
// per head and target.
Target *HeadTarget(std::string_view line,
                   const std::unordered_map<std::string_view, Target *> &byName) {
    if (!KAVCIFileIsSection(line.data(), line.size())) return nullptr;
    std::string_view head = line;
    if (head.back() == '\n') head.remove_suffix(1);
    if (head.size() < 2) return nullptr;
    auto it = byName.find(head.substr(1, head.size() - 2));
    if (it == byName.end()) return nullptr;
    // The platform wants a terminated name; a target's name is a view of one.
    if (KAVCIFileMatchSection(line.data(), line.size(), it->second->name.data()) != 1) {
        return nullptr;
    }
    return it->second;
}

}  // namespace

std::string RewriteWithout(std::string_view in, std::vector<Target> &targets) {
    std::unordered_map<std::string_view, Target *> byName;
    byName.reserve(targets.size());
    for (Target &t : targets) byName.emplace(t.name, &t);

    std::string out;
    out.reserve(in.size());
    bool blDropping = false;
    std::string *pKept = nullptr;  // where the dropped lines of a first section go
    while (!in.empty()) {
        const size_t end = in.find('\n');
        const size_t cb = end == std::string_view::npos ? in.size() : end + 1;
        const std::string_view line = in.substr(0, cb);
        in.remove_prefix(cb);
        if (KAVCIFileIsSection(line.data(), line.size())) {
            Target *t = HeadTarget(line, byName);
            blDropping = t != nullptr;
            pKept = t != nullptr && t->nHeads++ == 0 ? &t->lines : nullptr;
            if (!blDropping) out.append(line);
            continue;
        }
        // Comments survive at their place even inside a dropped section.
        if (!blDropping || line[0] == '#' || line[0] == ';') {
            out.append(line);
        } else if (pKept) {
            pKept->append(line);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> AttributesOf(std::string_view lines) {
    std::vector<std::pair<std::string, std::string>> attrs;
    while (!lines.empty()) {
        const size_t end = lines.find('\n');
        const std::string_view text = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        const size_t eq = text.find('=');
        if (eq == 0 || eq == std::string_view::npos) continue;
        attrs.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    }
    return attrs;
}

}  // namespace kavi::snapshot
