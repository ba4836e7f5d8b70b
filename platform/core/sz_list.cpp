// SPDX-License-Identifier: LGPL-2.1-or-later
// String lists. Items are copied into an arena of large chunks: pushing 10,000 names costs
// a handful of allocations, and a pointer handed out by KAVCSzListGet stays valid while
// the list grows (it ends with RemoveAll or Free).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core_internal.h"

namespace {

constexpr char kModule[] = "sz_list";
constexpr size_t kChunk = 16 * 1024;

}  // namespace

struct KAVCSzListPriv {
    std::vector<const char *> items;
    std::vector<std::unique_ptr<char[]>> chunks;
    char *free = nullptr;  // room left in the last chunk
    size_t left = 0;

    const char *Copy(std::string_view s) {
        size_t need = s.size() + 1;
        if (need > left) {
            size_t size = std::max(need, kChunk);
            chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
            free = chunks.back().get();
            left = size;
        }
        char *p = free;
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        free += need;
        left -= need;
        return p;
    }
};

namespace kavi::core {

KAVCSzList *ListNew(int nInitial) {
    auto priv = std::make_unique<KAVCSzListPriv>();
    if (nInitial > 0) priv->items.reserve(static_cast<size_t>(nInitial));
    return NewContainer<KAVCSzList>(std::move(priv));
}

void ListPush(KAVCSzList *pList, std::string_view item) {
    KAVCSzListPriv *p = pList->pPriv;
    if (p->items.size() == p->items.capacity()) {  // grown first: nothing throws after the copy
        p->items.reserve(std::max<size_t>(16, p->items.capacity() * 2));
    }
    p->items.push_back(p->Copy(item));
    pList->nItem = static_cast<int>(p->items.size());
}

}  // namespace kavi::core

extern "C" {

KAVCSzList *KAVCSzListAlloc(int nInitial) {
    return kavi::core::AllocContainer(kModule, kavi::core::ListNew, nInitial);
}

void KAVCSzListFree(KAVCSzList *pList) { kavi::core::FreeContainer(pList); }

int KAVCSzListPush(KAVCSzList **ppList, const char *szItem) {
    return kavi::core::AddTo(kModule, __LINE__, ppList, szItem != nullptr, kavi::core::ListNew,
                             [&](KAVCSzList *pList) {
                                 kavi::core::ListPush(pList, szItem);
                                 return pList->nItem - 1;
                             });
}

const char *KAVCSzListGet(const KAVCSzList *pList, int i) {
    if (pList == nullptr || i < 0 || static_cast<size_t>(i) >= pList->pPriv->items.size()) {
        return nullptr;
    }
    return pList->pPriv->items[static_cast<size_t>(i)];
}

int KAVCSzListRemoveAll(KAVCSzList *pList) {
    CORE_CHECK(pList != nullptr, -1);
    KAVCSzListPriv *p = pList->pPriv;
    p->items.clear();
    // Keep the first chunk for reuse (lists are often emptied and refilled).
    if (p->chunks.size() > 1) p->chunks.resize(1);
    if (!p->chunks.empty()) {
        p->free = p->chunks.front().get();
        p->left = kChunk;
    } else {
        p->free = nullptr;
        p->left = 0;
    }
    pList->nItem = 0;
    return 0;
}

int KAVCSzListSortItems(KAVCSzList *pList, int iOption) {
    CORE_CHECK(pList != nullptr && iOption == 1, -1);
    auto &items = pList->pPriv->items;
    // Byte order as unsigned chars, which is what strcmp gives.
    std::sort(items.begin(), items.end(),
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    return 0;
}

}  // extern "C"
