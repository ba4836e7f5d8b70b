/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Layout of a string hash: nodes of an unordered_map (stable addresses) chained in
// insertion order, so that lookups are O(1) on average and enumeration keeps the order in
// which keys were first set. Replacing a value keeps the key's place.
#ifndef KAVICORE_SZ_HASH_IMPL_H
#define KAVICORE_SZ_HASH_IMPL_H

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavi::core {

struct HashNode {
    std::string value;
    const std::string *key = nullptr;  // the map's own key of this node
    HashNode *prev = nullptr;
    HashNode *next = nullptr;
};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

}  // namespace kavi::core

struct KAVCSzHashPriv {
    std::unordered_map<std::string, kavi::core::HashNode, kavi::core::TextHash, std::equal_to<>>
        map;
    kavi::core::HashNode *head = nullptr;
    kavi::core::HashNode *tail = nullptr;
};

namespace kavi::core {

template <typename F>
void HashForEach(const KAVCSzHash *pHash, F &&fn) {
    for (const HashNode *n = pHash->pPriv->head; n != nullptr; n = n->next) {
        if (!fn(std::string_view(*n->key), std::string_view(n->value))) return;
    }
}

}  // namespace kavi::core

#endif  // KAVICORE_SZ_HASH_IMPL_H
