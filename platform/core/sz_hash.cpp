// SPDX-License-Identifier: LGPL-2.1-or-later
// String hashes: key to value, enumerated in the order keys were first set, so that a
// section read into a hash and written back keeps the order of its lines.
#include <memory>
#include <string>

#include "core_internal.h"

namespace {

constexpr char kModule[] = "sz_hash";

}  // namespace

namespace kavi::core {

// nInitial is only a hint for the bucket reservation: zero or a negative number reserves nothing,
// and the map grows past it as needed. Until the hand-over to NewContainer, the unique_ptr frees
// the private part if the reservation throws.
KAVCSzHash *HashNew(int nInitial) {
    auto priv = std::make_unique<KAVCSzHashPriv>();
    if (nInitial > 0) priv->map.reserve(static_cast<size_t>(nInitial));
    return NewContainer<KAVCSzHash>(std::move(priv));
}

// Needs a non-null hash. A known key gets its value replaced without touching the links: setting
// a=1, b=2, a=3 enumerates a=3, b=2.
void HashSet(KAVCSzHash *pHash, std::string_view key, std::string_view value) {
    KAVCSzHashPriv *p = pHash->pPriv;
    auto it = p->map.find(key);
    if (it != p->map.end()) {
        it->second.value.assign(value);
        return;
    }
    std::string ownValue(value);  // built first: nothing below throws after the insert
    auto [pos, inserted] = p->map.emplace(std::string(key), HashNode{});
    HashNode &n = pos->second;
    n.value = std::move(ownValue);
    // Points at the key stored inside the map's own element. A rehash moves no elements, so this
    // pointer and the prev and next links outlast growth.
    n.key = &pos->first;
    n.prev = p->tail;
    if (p->tail != nullptr) {
        p->tail->next = &n;
    } else {
        p->head = &n;
    }
    p->tail = &n;
    pHash->nItem = static_cast<int>(p->map.size());
}

// The pointer returned belongs to the node's string: replacing the value, removing the key or
// freeing the hash can end it.
const char *HashFind(const KAVCSzHash *pHash, std::string_view key) {
    const KAVCSzHashPriv *p = pHash->pPriv;
    auto it = p->map.find(key);
    return it == p->map.end() ? nullptr : it->second.value.c_str();
}

}  // namespace kavi::core

extern "C" {

KAVCSzHash *KAVCSzHashAlloc(int nInitial) {
    return kavi::core::AllocContainer(kModule, kavi::core::HashNew, nInitial);
}

void KAVCSzHashFree(KAVCSzHash *pHash) { kavi::core::FreeContainer(pHash); }

int KAVCSzHashSetValue(KAVCSzHash **ppHash, const char *szKey, const char *szValue) {
    return kavi::core::AddTo(kModule, __LINE__, ppHash, szKey != nullptr && szValue != nullptr,
                             kavi::core::HashNew, [&](KAVCSzHash *pHash) {
                                 kavi::core::HashSet(pHash, szKey, szValue);
                                 return 0;
                             });
}

// Null stands for a missing key as well as a null argument, and no error is set here; an empty
// value comes back as a non-null "".
const char *KAVCSzHashGetValue(const KAVCSzHash *pHash, const char *szKey) {
    if (pHash == nullptr || szKey == nullptr) return nullptr;
    return kavi::core::HashFind(pHash, szKey);
}

int KAVCSzHashRemoveKey(KAVCSzHash *pHash, const char *szKey) {
    CORE_CHECK(pHash != nullptr && szKey != nullptr, 0);
    KAVCSzHashPriv *p = pHash->pPriv;
    auto it = p->map.find(std::string_view(szKey));
    if (it == p->map.end()) {
        CORE_FAIL(ERR_KEY_NOT_FOUND);
        return 0;
    }
    // The node is unlinked while it still exists, since the erase destroys it. With a, b, c,
    // removing b joins a and c; removing the only key leaves head and tail null.
    kavi::core::HashNode &n = it->second;
    (n.prev != nullptr ? n.prev->next : p->head) = n.next;
    (n.next != nullptr ? n.next->prev : p->tail) = n.prev;
    p->map.erase(it);
    pHash->nItem = static_cast<int>(p->map.size());
    return 1;
}

int KAVCSzHashEnumKey(const KAVCSzHash *pHash, KAVCSzList **ppList) {
    CORE_CHECK(pHash != nullptr && ppList != nullptr, -1);
    return kavi::core::Guard(kModule, -1, [&] {
        // A list passed in is appended to, not emptied, while n counts this call's keys alone: 2
        // items already there and 3 keys give 5 items and a result of 3.
        if (*ppList == nullptr) *ppList = kavi::core::ListNew(pHash->nItem);
        int n = 0;
        kavi::core::HashForEach(pHash, [&](std::string_view key, std::string_view) {
            kavi::core::ListPush(*ppList, key);
            ++n;
            return true;
        });
        return n;
    });
}

}  // extern "C"
