// SPDX-License-Identifier: LGPL-2.1-or-later
#include "storage_test_support.h"

#include <sys/xattr.h>

#include <kavicore.hpp>
#include <memory>

namespace storagetest {

// Turns extended attributes, platform hashes and subvolume information into standard strings and
// containers; a failed read gives an empty result, the same as finding nothing.
std::vector<std::string> HideEntries(const std::string &dir) {
    std::vector<std::string> out;
    const ssize_t size = listxattr(dir.c_str(), nullptr, 0);
    if (size <= 0) return out;
    std::string names(static_cast<size_t>(size), '\0');
    // If the list grew since it was sized, this call fails with ERANGE and the result is empty; if
    // it shrank, the resize drops the unused tail.
    const ssize_t got = listxattr(dir.c_str(), names.data(), names.size());
    if (got < 0) return out;
    names.resize(static_cast<size_t>(got));
    // Linux lists trusted.* attributes only to processes with CAP_SYS_ADMIN.
    const std::string prefix = "trusted.kavi.hide.";
    for (size_t at = 0; at < names.size();) {
        // Names are NUL-terminated back to back: after "user.a" at 0, the next starts at 7.
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name.substr(prefix.size()));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Pairs(const KAVCSzHash *pHash) {
    std::vector<std::pair<std::string, std::string>> out;
    kavi::core::List keys(KAVCSzListAlloc(16));
    if (!keys || KAVCSzHashEnumKey(pHash, keys.address()) < 0) return out;
    for (const std::string &key : kavi::core::Items(keys.get())) {
        const char *value = KAVCSzHashGetValue(pHash, key.c_str());
        // A std::string cannot be built from a null pointer.
        out.emplace_back(key, value ? value : "(null)");
    }
    return out;
}

std::string Info(const std::string &path, const char *szKey) {
    kavi::core::Hash hash(KAVCSzHashAlloc(8));
    std::string out;
    if (KAVISnapFillSubvolInfoWithPath(path.c_str(), hash.address()) == 0) {
        const char *value = KAVCSzHashGetValue(hash.get(), szKey);
        if (value) out = value;
    }
    return out;
}

}  // namespace storagetest
