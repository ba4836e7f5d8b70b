// Helpers shared by the core platform tests.
#ifndef CORE_TEST_UTIL_H
#define CORE_TEST_UTIL_H

#include <kavicore.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace coretest {

// Frees the table through the library's own call when the owning pointer goes, so a test that
// returns early still releases it.
struct HashDeleter {
    void operator()(KAVCSzHash *p) const { KAVCSzHashFree(p); }
};
struct ListDeleter {
    void operator()(KAVCSzList *p) const { KAVCSzListFree(p); }
};
using Hash = std::unique_ptr<KAVCSzHash, HashDeleter>;
using List = std::unique_ptr<KAVCSzList, ListDeleter>;

inline Hash MakeHash(std::initializer_list<std::pair<const char *, const char *>> items) {
    KAVCSzHash *p = KAVCSzHashAlloc(16);
    // The setter gets the address of p and can change it, so the owning Hash is built only after
    // the last insert.
    for (const auto &[k, v] : items) KAVCSzHashSetValue(&p, k, v);
    return Hash(p);
}

// "k=v;k=v" in enumeration order.
inline std::string Dump(const KAVCSzHash *h) {
    KAVCSzList *keys = KAVCSzListAlloc(16);
    KAVCSzHashEnumKey(h, &keys);
    std::string out;
    for (int i = 0; i < keys->nItem; ++i) {
        // No separator before the first pair: a=1 and b=2 give "a=1;b=2", an empty table "".
        if (i > 0) out += ';';
        out += KAVCSzListGet(keys, i);
        out += '=';
        out += KAVCSzHashGetValue(h, KAVCSzListGet(keys, i));
    }
    // The text was copied into out, so the key list can go before the return.
    KAVCSzListFree(keys);
    return out;
}

// "a,b,c".
inline std::string Dump(const KAVCSzList *l) {
    std::string out;
    for (int i = 0; i < l->nItem; ++i) {
        if (i > 0) out += ',';
        out += KAVCSzListGet(l, i);
    }
    return out;
}

}  // namespace coretest

#endif  // CORE_TEST_UTIL_H
