// SPDX-License-Identifier: LGPL-2.1-or-later
// Argument checks of the module: the logged and the silent form, names that would reach
// outside the volume, and nothing touched on disk by a refused call.
#include <kavitest.h>
#include <kavivolumesnapshot.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kavitest_util.h"

namespace {

// Calls the functions of snapshot_utils with null pointers, zero sizes and names such as "..", "."
// or "a/b", and requires the same outcome from all: -1, ERR_BAD_ARGUMENT, an untouched buffer and
// no change on disk. What differs is the log: some functions write one line naming the failed
// condition, others stay silent. A single table holds the calls as closures and one loop runs
// them, with directory listings taken before and after the loop to show side effects.
class UtilsArgsTest : public kavitest::SandboxTest {};

// In every row that expects a log line, exactly one argument is bad and the rest are usable, so
// the logged condition can name that argument alone. Keep to this when adding rows: with two bad
// arguments the expected text would depend on the order of the checks.
TEST_F(UtilsArgsTest, RefusedArgumentsTouchNothing) {
    const std::string v = vol().name();
    const char *vn = vol().c_name();
    // A well-formed name, so that rows testing another argument are not refused because of the
    // snapshot.
    const char *snap = "GMT-2024.01.01-00.00.00";
    // The closures capture by reference and therefore see this same buffer, which the loop refills
    // before each call.
    char buf[64];
    unsigned long long size = 0;
    time_t t = 0;
    KAVCSzList *list = KAVCSzListAlloc(1024);
    // Were this null, the row with the null directory would have two bad arguments and no longer
    // test one condition.
    ASSERT_NE(list, nullptr);
    KAVCSzHash *hash = KAVCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    struct Row {
        const char *name;
        // The functions take different parameters; binding them in closures gives the loop one
        // form to call, with an int result.
        std::function<int()> call;
        const char *condition;  // logged form; nullptr: silent
    } rows[] = {
        // Volume support and paths.
        {"support, null volume", [&] { return KAVIVolumeSnapCheckSupport(nullptr, nullptr); },
         nullptr},
        {"support, parent name", [&] { return KAVIVolumeSnapCheckSupport("..", nullptr); },
         nullptr},
        {"snapdir, null volume",
         [&] { return KAVIVolumeSnapGetOrCreateSnapDir(nullptr, buf, sizeof(buf), 1); }, nullptr},
        {"snapdir, null buffer",
         [&] { return KAVIVolumeSnapGetOrCreateSnapDir(vn, nullptr, sizeof(buf), 1); }, nullptr},
        {"snapdir, empty buffer", [&] { return KAVIVolumeSnapGetOrCreateSnapDir(vn, buf, 0, 1); },
         nullptr},
        {"snapdir, empty name",
         [&] { return KAVIVolumeSnapGetOrCreateSnapDir("", buf, sizeof(buf), 1); }, nullptr},
        {"snapdir, nested name",
         [&] {
             // The volume name is good up to the slash, so it is the nesting alone that must be
             // refused. The string is a local of the closure and lives until the call has
             // returned.
             std::string nested = v + "/@volumesnap";
             return KAVIVolumeSnapGetOrCreateSnapDir(nested.c_str(), buf, sizeof(buf), 1);
         },
         nullptr},
        {"subvolume, null volume",
         [&] { return VolumeSnapGetOrCreateSubvolume(nullptr, "d", buf, sizeof(buf), 1); },
         "((void *)0) != szVolumeName"},
        {"subvolume, dot volume",
         [&] { return VolumeSnapGetOrCreateSubvolume(".", "d", buf, sizeof(buf), 1); },
         "IsSafeName(szVolumeName)"},
        {"subvolume, null dir",
         [&] { return VolumeSnapGetOrCreateSubvolume(vn, nullptr, buf, sizeof(buf), 1); },
         "((void *)0) != szDir"},
        {"subvolume, parent dir",
         [&] { return VolumeSnapGetOrCreateSubvolume(vn, "..", buf, sizeof(buf), 1); },
         "IsSafeName(szDir)"},
        {"subvolume, null path",
         [&] { return VolumeSnapGetOrCreateSubvolume(vn, "d", nullptr, sizeof(buf), 1); },
         "((void *)0) != szPath"},
        {"subvolume, empty path",
         [&] { return VolumeSnapGetOrCreateSubvolume(vn, "d", buf, 0, 1); }, "0 < cbPath"},
        {"logged subvolume, nested dir",
         [&] { return KAVISnapGetOrCreateSubvolumeWithVolume(vn, "a/b", buf, sizeof(buf), 1); },
         "IsSafeName(szDir)"},
        {"logged subvolume, empty path",
         [&] { return KAVISnapGetOrCreateSubvolumeWithVolume(vn, "d", buf, 0, 1); }, "0 < cbPath"},
        {"snap path, null volume",
         [&] { return KAVIVolumeSnapGetSnapPath(nullptr, snap, buf, sizeof(buf)); },
         "((void *)0) != szVolName"},
        {"snap path, null snapshot",
         [&] { return KAVIVolumeSnapGetSnapPath(vn, nullptr, buf, sizeof(buf)); },
         "((void *)0) != szSnapshot"},
        {"snap path, parent snapshot",
         [&] { return KAVIVolumeSnapGetSnapPath(vn, "..", buf, sizeof(buf)); },
         "IsSafeName(szSnapshot)"},
        {"snap path, null buffer",
         [&] { return KAVIVolumeSnapGetSnapPath(vn, snap, nullptr, sizeof(buf)); },
         "((void *)0) != szBuf"},
        {"snap path, empty buffer", [&] { return KAVIVolumeSnapGetSnapPath(vn, snap, buf, 0); },
         "0 < cbBuf"},
        // Run-time lock.
        {"lock, null volume", [&] { return KAVIVolumeSnapLockMetaFile(nullptr, 1); }, nullptr},
        {"lock, nested volume", [&] { return KAVIVolumeSnapLockMetaFile("../x", 1); }, nullptr},
        // Size and subvolume information.
        {"size, null volume", [&] { return KAVIVolumeGetSnapSize(nullptr, snap, &size); },
         "((void *)0) != szVolName"},
        {"size, null snapshot", [&] { return KAVIVolumeGetSnapSize(vn, nullptr, &size); },
         "((void *)0) != szSnapshot"},
        {"size, nested snapshot", [&] { return KAVIVolumeGetSnapSize(vn, "a/b", &size); },
         "IsSafeName(szSnapshot)"},
        {"size, null result", [&] { return KAVIVolumeGetSnapSize(vn, snap, nullptr); },
         "NULL != ullSnapshotSize"},
        {"info, null volume", [&] { return VolumeSnapFillSubvolInfo(nullptr, snap, &hash); },
         "((void *)0) != szVolName"},
        {"info, null snapshot", [&] { return VolumeSnapFillSubvolInfo(vn, nullptr, &hash); },
         "((void *)0) != szSnapName"},
        {"info, parent snapshot", [&] { return VolumeSnapFillSubvolInfo(vn, "..", &hash); },
         "IsSafeName(szSnapName)"},
        {"info, null hash", [&] { return VolumeSnapFillSubvolInfo(vn, snap, nullptr); },
         "NULL != ppHash"},
        // Names and times.
        {"time, null name", [&] { return VolumeSnapTimeGet(nullptr, &t); }, nullptr},
        {"time, null result", [&] { return VolumeSnapTimeGet(snap, nullptr); }, nullptr},
        {"silent time, null name", [&] { return KAVIVolumeSnapTimeGet(nullptr, &t); }, nullptr},
        {"silent time, null result", [&] { return KAVIVolumeSnapTimeGet(snap, nullptr); }, nullptr},
        {"latest, null volume", [&] { return KAVIVolumeSnapGetLatest(nullptr, buf, sizeof(buf)); },
         "((void *)0) != szVolName"},
        {"latest, dot dot volume", [&] { return KAVIVolumeSnapGetLatest("..", buf, sizeof(buf)); },
         "IsSafeName(szVolName)"},
        {"latest, null buffer", [&] { return KAVIVolumeSnapGetLatest(vn, nullptr, sizeof(buf)); },
         "((void *)0) != szSnapshot"},
        {"latest, empty buffer", [&] { return KAVIVolumeSnapGetLatest(vn, buf, 0); },
         "0 < cbSnapshot"},
        // Removal.
        {"removal, null directory",
         [&] { return VolumeBtrfsDeleteSubVolWithSubVolList(nullptr, list); },
         "((void *)0) != szSubVolDir"},
        {"removal, null list",
         [&] { return VolumeBtrfsDeleteSubVolWithSubVolList(vol().snapDir().c_str(), nullptr); },
         "NULL != pListSnap"},
    };
    // A name like ".." points outside the volume, so the root directory is listed as well as the
    // volume's own. Both are taken before the first call and compared after the last.
    const std::vector<std::string> rootBefore = kavitest::ListDir("/");
    const std::vector<std::string> volBefore = kavitest::ListDir(vol().root());
    for (const auto &row : rows) {
        kavitest::Log().Clear();
        // All rows expect the same code. Without a reset, the ERR_BAD_ARGUMENT left by one row
        // would let the next pass even if its call set nothing.
        kavitest::SetSentinel();
        strcpy(buf, "untouched");
        EXPECT_EQ(row.call(), -1) << row.name;
        EXPECT_TRUE(kavitest::ErrorIs(ERR_BAD_ARGUMENT, "snapshot_utils")) << row.name;
        // This also catches a function that empties the buffer before it has checked its
        // arguments.
        EXPECT_STREQ(buf, "untouched") << row.name;
        std::vector<std::string> log;
        // Builds the full line from the condition: "0 < cbBuf" becomes "snapshot_utils:# Invaild
        // Argument (0 < cbBuf)=[0]". For a silent row the list stays empty, and the comparison
        // then demands an empty log.
        if (row.condition) {
            log.push_back(std::string("snapshot_utils:# Invaild Argument (") + row.condition +
                          ")=[0]");
        }
        kavitest::ExpectLines(log, row.name);
    }
    EXPECT_EQ(kavitest::ListDir("/"), rootBefore);
    EXPECT_EQ(kavitest::ListDir(vol().root()), volBefore);
    // The rows for the lock function are covered here too: a refused name must not even lead to
    // the lock directory being made.
    EXPECT_FALSE(kavitest::Exists("/run/lock/volumesnap"));
    KAVCSzListFree(list);
    // Rows passed &hash, so the pointer is freed through the variable itself, which holds the
    // current value.
    KAVCSzHashFree(hash);
}

}  // namespace
