// SPDX-License-Identifier: LGPL-2.1-or-later
// Lists, hashes, multi-results and the per-thread error state.
#include <kavicore.h>
#include <kavitest.h>

#include <string>
#include <thread>

#include "kavitest_util.h"

namespace {

using kavitest::Dump;
using kavitest::Hash;
using kavitest::List;
using kavitest::MakeHash;

// Pins down what callers of the core containers may rely on: positions, order, ownership and the
// reporting of errors. The adding calls take the address of the container pointer because they can
// hand back a container, so the tests keep a raw pointer for them next to the smart pointer that
// owns it. Where the raw pointer may have changed, ownership is passed on by a release followed by
// a reset. Refusals are read from the error state straight after the call, since later successes
// leave an old code standing.
TEST(CoreList, PushGetSortRemoveAll) {
    KAVI_REQUIRE_SANDBOX();
    List list(KAVCSzListAlloc(2));
    ASSERT_NE(list.get(), nullptr);
    KAVCSzList *p = list.get();
    const char *items[] = {"b", "", "a", "\xc3\xa9", "B", "ab"};
    // A push returns the index of the new item, so the six calls give 0 to 5.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(KAVCSzListPush(&p, items[i]), i);
    // Release has to come before reset. If the pointer is unchanged, reset alone would free the
    // very list it is given; if it was replaced, reset would free the old pointer a second time.
    list.release();
    list.reset(p);
    EXPECT_EQ(list->nItem, 6);
    // Taken before the 3000 pushes and read after them: a pointer to an item has to stay valid
    // while the list grows.
    const char *first = KAVCSzListGet(list.get(), 0);
    for (int i = 0; i < 3000; ++i) KAVCSzListPush(&p, "more");  // growing keeps old items
    EXPECT_STREQ(first, "b");
    EXPECT_EQ(KAVCSzListGet(list.get(), -1), nullptr);
    EXPECT_EQ(KAVCSzListGet(list.get(), list->nItem), nullptr);
    EXPECT_EQ(KAVCSzListGet(nullptr, 0), nullptr);

    EXPECT_EQ(KAVCSzListRemoveAll(list.get()), 0);
    EXPECT_EQ(list->nItem, 0);
    for (const char *s : items) KAVCSzListPush(&p, s);
    EXPECT_EQ(KAVCSzListSortItems(list.get(), 1), 0);
    // The empty string sorts first, hence the leading comma. 'B' is 0x42 and comes before 'a' at
    // 0x61; the accented letter starts with 0xC3, which as a signed char would be negative and
    // sort ahead of both.
    EXPECT_EQ(Dump(list.get()), ",B,a,ab,b,\xc3\xa9");  // ascending bytes, unsigned
    EXPECT_EQ(KAVCSzListSortItems(list.get(), 7), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    KAVCSzListFree(nullptr);
}

TEST(CoreHash, InsertionOrderReplaceRemove) {
    KAVI_REQUIRE_SANDBOX();
    Hash h = MakeHash({{"z", "1"}, {"a", "2"}, {"m", "3"}});
    KAVCSzHash *p = h.get();
    EXPECT_EQ(KAVCSzHashSetValue(&p, "a", "20"), 0);  // replacing keeps the place
    EXPECT_EQ(Dump(h.get()), "z=1;a=20;m=3");
    // Removal returns 1 when the key was there. A second try returns 0 and, though that is not -1,
    // still sets an error code.
    EXPECT_EQ(KAVCSzHashRemoveKey(h.get(), "z"), 1);
    EXPECT_EQ(KAVCSzHashRemoveKey(h.get(), "z"), 0);
    EXPECT_EQ(KAVCErrGet(), ERR_KEY_NOT_FOUND);
    // The order was z, a, m. Replacing a value kept it, but a removed key that is set again counts
    // as new, which gives a, m, z.
    EXPECT_EQ(KAVCSzHashSetValue(&p, "z", "9"), 0);  // back at the end
    EXPECT_EQ(Dump(h.get()), "a=20;m=3;z=9");
    EXPECT_EQ(h->nItem, 3);
    EXPECT_EQ(KAVCSzHashGetValue(h.get(), "q"), nullptr);
    EXPECT_STREQ(KAVCSzHashGetValue(h.get(), "m"), "3");

    // Copies: the caller's buffers may change afterwards.
    char key[] = "key", value[] = "value";
    KAVCSzHashSetValue(&p, key, value);
    key[0] = value[0] = 'X';
    EXPECT_STREQ(KAVCSzHashGetValue(h.get(), "key"), "value");

    // Enumeration appends to what the list holds.
    List keys(KAVCSzListAlloc(1));
    KAVCSzList *lp = keys.get();
    KAVCSzListPush(&lp, "pre");
    // The result is the number of keys added, 4, and not the length of the list, which is 5 with
    // "pre".
    EXPECT_EQ(KAVCSzHashEnumKey(h.get(), &lp), 4);
    keys.release();
    keys.reset(lp);
    EXPECT_EQ(Dump(keys.get()), "pre,a,m,z,key");
    KAVCSzHashFree(nullptr);
}

// The adding calls: a missing argument is refused with ERR_BAD_ARGUMENT in this module's
// name and changes nothing; a NULL container is made by the call and handed back.
TEST(CoreContainers, AddingCallsRefuseMissingArgumentsAndMakeAMissingContainer) {
    KAVI_REQUIRE_SANDBOX();
    List list(KAVCSzListAlloc(1));
    Hash hash = MakeHash({{"k", "v"}});
    KAVCSzList *lp = list.get();
    KAVCSzHash *hp = hash.get();
    // Lambdas without captures convert to plain function pointers, so calls with different
    // arguments fit one table.
    const struct {
        const char *name;
        int (*call)(KAVCSzList **, KAVCSzHash **);
        const char *module;
    } refused[] = {
        {"list NULL", [](KAVCSzList **, KAVCSzHash **) { return KAVCSzListPush(nullptr, "x"); },
         "sz_list"},
        {"item NULL", [](KAVCSzList **l, KAVCSzHash **) { return KAVCSzListPush(l, nullptr); },
         "sz_list"},
        {"hash NULL",
         [](KAVCSzList **, KAVCSzHash **) { return KAVCSzHashSetValue(nullptr, "k", "w"); },
         "sz_hash"},
        {"key NULL",
         [](KAVCSzList **, KAVCSzHash **h) { return KAVCSzHashSetValue(h, nullptr, "w"); },
         "sz_hash"},
        {"value NULL",
         [](KAVCSzList **, KAVCSzHash **h) { return KAVCSzHashSetValue(h, "k", nullptr); },
         "sz_hash"},
    };
    for (const auto &row : refused) {
        // Cleared for each row, or the code and module left by the row before could pass for those
        // of this one.
        KAVCErrSetEx(0, "", 0);
        EXPECT_EQ(row.call(&lp, &hp), -1) << row.name;
        EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT) << row.name;
        EXPECT_STREQ(KAVCErrorGetFile(), row.module) << row.name;
        EXPECT_GT(KAVCErrorGetLine(), 0) << row.name;
    }
    // Both pointers and contents are as before. The rows with a missing key or value also pass "w"
    // or "k", so a partial write would show in the hash.
    EXPECT_EQ(lp, list.get());
    EXPECT_EQ(lp->nItem, 0);
    EXPECT_EQ(hp, hash.get());
    EXPECT_EQ(Dump(hash.get()), "k=v");

    KAVCSzList *madeList = nullptr;
    EXPECT_EQ(KAVCSzListPush(&madeList, "first"), 0);
    // Ownership is taken before the assertion, because a failed ASSERT leaves the test at once. A
    // smart pointer holding null calls no deleter.
    List ownList(madeList);
    ASSERT_NE(madeList, nullptr);
    EXPECT_EQ(Dump(madeList), "first");
    KAVCSzHash *madeHash = nullptr;
    EXPECT_EQ(KAVCSzHashSetValue(&madeHash, "a", "1"), 0);
    Hash ownHash(madeHash);
    ASSERT_NE(madeHash, nullptr);
    EXPECT_EQ(Dump(madeHash), "a=1");
}

TEST(CoreHash, ManyKeys) {
    KAVI_REQUIRE_SANDBOX();
    Hash h(KAVCSzHashAlloc(4));
    KAVCSzHash *p = h.get();
    for (int i = 0; i < 20000; ++i) {
        std::string k = "key" + std::to_string(i);
        // Skipping three characters drops "key", so "key19999" gets the value "19999".
        ASSERT_EQ(KAVCSzHashSetValue(&p, k.c_str(), k.c_str() + 3), 0);
    }
    // Removes the even numbers. The 10000 odd ones stay in their order, so "key1" is at index 0
    // and "key19999" at index 9999.
    for (int i = 0; i < 20000; i += 2)
        KAVCSzHashRemoveKey(h.get(), ("key" + std::to_string(i)).c_str());
    EXPECT_EQ(h->nItem, 10000);
    EXPECT_EQ(KAVCSzHashGetValue(h.get(), "key10"), nullptr);
    EXPECT_STREQ(KAVCSzHashGetValue(h.get(), "key19999"), "19999");
    List keys(KAVCSzListAlloc(0));
    KAVCSzList *lp = keys.get();
    EXPECT_EQ(KAVCSzHashEnumKey(h.get(), &lp), 10000);
    EXPECT_STREQ(KAVCSzListGet(lp, 0), "key1");
    EXPECT_STREQ(KAVCSzListGet(lp, 9999), "key19999");
}

TEST(CoreMResult, InitGetSetSuccess) {
    KAVI_REQUIRE_SANDBOX();
    KAVCMResult *r = KAVCMResultAlloc();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KAVCMResultGetCount(r), 0);
    EXPECT_EQ(KAVCMResultCoreSuccess(r), 1);  // no items

    // The old pointer is replaced by the returned one, and only that is used and freed from here
    // on. The three items start with the given code, so the result does not count as a success
    // yet.
    r = KAVCMResultInit(r, 3, ERR_SYSTEM);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KAVCMResultGetCount(r), 3);
    EXPECT_EQ(KAVCMResultCoreSuccess(r), 0);
    struct {
        const char *name;
        int index;
        int result;
        int code;  // error state after a refusal
    } const rows[] = {
        {"first", 0, 0, 0},
        {"last", 2, 0, 0},
        {"negative", -1, -1, ERR_OUT_OF_RANGE},
        {"past the end", 3, -1, ERR_OUT_OF_RANGE},
    };
    // The first two rows clear items 0 and 2, and the refused indexes change nothing. Item 1 keeps
    // ERR_SYSTEM, so overall success stays 0 until it is cleared as well.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        int code = 12345;
        EXPECT_EQ(KAVCMResultSetCoreError(r, row.index, 0), row.result);
        EXPECT_EQ(KAVCMResultGetCoreErrorByIndex(r, row.index, &code), row.result);
        if (row.result == 0) {
            EXPECT_EQ(code, 0);
        }
        if (row.result != 0) {
            EXPECT_EQ(KAVCErrGet(), row.code);
        }
    }
    int code = 0;
    EXPECT_EQ(KAVCMResultGetCoreErrorByIndex(r, 1, &code), 0);
    EXPECT_EQ(code, ERR_SYSTEM);
    EXPECT_EQ(KAVCMResultCoreSuccess(r), 0);
    EXPECT_EQ(KAVCMResultSetCoreError(r, 1, 0), 0);
    EXPECT_EQ(KAVCMResultCoreSuccess(r), 1);

    r = KAVCMResultInit(r, 0, ERR_SYSTEM);  // reuse with fewer items
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KAVCMResultGetCount(r), 0);
    KAVCMResultFree(r);

    // A null argument makes a new result, here with two items that both start with code 7.
    KAVCMResult *fresh = KAVCMResultInit(nullptr, 2, 7);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(KAVCMResultGetCoreErrorByIndex(fresh, 1, &code), 0);
    EXPECT_EQ(code, 7);
    KAVCMResultFree(fresh);
    KAVCMResultFree(nullptr);
}

TEST(CoreErrorState, PerThreadAndLeftAloneBySuccess) {
    KAVI_REQUIRE_SANDBOX();
    KAVCErrSetEx(ERR_SYSTEM, "here", 11);
    // A new thread starts with code 0 and an empty name. What it sets must not reach the thread
    // that started it; the join makes sure that has happened before the state is read again.
    std::thread([] {
        EXPECT_EQ(KAVCErrGet(), 0);
        EXPECT_STREQ(KAVCErrorGetFile(), "");
        KAVCErrSetEx(ERR_BAD_ARGUMENT, "there", 22);
        EXPECT_STREQ(KAVCErrorGetFile(), "there");
    }).join();
    Hash h = MakeHash({{"a", "1"}});  // successful calls
    KAVCMResult *r = KAVCMResultInit(nullptr, 1, 0);
    KAVCMResultFree(r);
    EXPECT_EQ(KAVCErrGet(), ERR_SYSTEM);
    EXPECT_STREQ(KAVCErrorGetFile(), "here");
    EXPECT_EQ(KAVCErrorGetLine(), 11);

    std::string longName(200, 'm');  // kept whole up to a sane length, never overrun
    KAVCErrSetEx(1, longName.c_str(), 1);
    // Of the 200 characters the first 63 are kept, so a longer module name is cut and not refused.
    EXPECT_EQ(std::string(KAVCErrorGetFile()), longName.substr(0, 63));
}

}  // namespace
