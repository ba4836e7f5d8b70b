// SPDX-License-Identifier: LGPL-2.1-or-later
// The event log: one whole line per entry, also from many processes at once.
#include <fcntl.h>
#include <kavistorage.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
// GCC 12 warns inside std::regex's own std::function at -O2 with sanitizers (GCC bug
// 105562), a false alarm.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#include <sstream>

#include "kavitest.h"
#include "storage_test_support.h"

namespace {

using storagetest::Answer;
using storagetest::Call;

// Writes entries with KAVILogSet1 to the log at its fixed system path, then reads the file back
// and takes each line apart with kEntry. The fixture empties that path before and after each test,
// because a leftover entry or planted object would change the next test's line count or answer.
// One test fixes the text of an entry, one has eight processes append together, and one plants
// objects that the log must refuse to open.
const std::string kLog = KAVI_EVENT_LOG_PATH;

class EventLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sandbox check has to come before Clean, which deletes whatever stands at the real
        // log path.
        KAVI_REQUIRE_SANDBOX();
        Clean();
    }
    void TearDown() override { Clean(); }
    static void Clean() {
        // A test may leave a file, link, pipe or directory here. unlink takes the first three, a
        // link itself rather than its target, and rmdir takes an empty directory. One of the two
        // is bound to fail, so neither result is checked.
        unlink(kLog.c_str());
        rmdir(kLog.c_str());
    }
    static std::vector<std::string> Lines() {
        std::vector<std::string> out;
        std::istringstream in(kavitest::ReadFile(kLog));
        // getline drops the newline, so a last line that lacks one looks the same as a complete
        // line here.
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// "TIME\tLEVEL\t0xEVENT\tSNAPSHOT\tVOLUME\tPROGRAM"
const std::regex kEntry(
    R"(([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)\t(-?[0-9]+)\t(0x[0-9A-F]{8})\t([^\t]*)\t([^\t]*)\tstorage_test((\t[^\t]*)*))");

time_t ParseUtc(const std::string &text) {
    struct tm tm = {};
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // timegm reads the fields as UTC whatever the local time zone is, so the result compares
    // directly with time().
    return timegm(&tm);
}

TEST_F(EventLogTest, EntriesAreSingleLines) {
    // A tab, carriage return or newline inside a text is expected as one space each, so "v\r\n"
    // becomes "v" and two spaces. A null snapshot or volume leaves its column empty, while a null
    // arg3 or arg4 adds no column.
    const struct {
        const char *name;
        int level;
        unsigned event;
        const char *snapshot, *volume, *arg3, *arg4;
        const char *fields;  // after the time: level, event, snapshot, volume, program...
    } rows[] = {
        {"success", 1, KAVI_EVENT_SUCCESS_SNAPSHOT_DELETE, "GMT-2024.01.02-03.04.05", "vol1",
         nullptr, nullptr, "1\t0x13C80001\tGMT-2024.01.02-03.04.05\tvol1\tstorage_test"},
        {"failure", 3, KAVI_EVENT_FAILURE_SNAPSHOT_DELETE, "s", "v", nullptr, nullptr,
         "3\t0x13C80002\ts\tv\tstorage_test"},
        {"breaks in texts", 1, 7, "a\tb\nc", "v\r\n", nullptr, nullptr,
         "1\t0x00000007\ta b c\tv  \tstorage_test"},
        {"no texts", 2, 0xABCDEF12u, nullptr, nullptr, nullptr, nullptr,
         "2\t0xABCDEF12\t\t\tstorage_test"},
        {"further texts", 1, 1, "s", "v", "three", "fo\tur",
         "1\t0x00000001\ts\tv\tstorage_test\tthree\tfo ur"},
    };
    // The clock readings around the writes count whole seconds like the stamps do, so an entry
    // made within the same second meets both bounds.
    const time_t before = time(nullptr);
    for (const auto &row : rows) {
        EXPECT_EQ(
            KAVILogSet1(9, row.level, row.event, row.snapshot, row.volume, row.arg3, row.arg4), 0)
            << row.name;
    }
    const time_t after = time(nullptr);
    const auto lines = Lines();
    // Fatal on a mismatch, because the loop below uses the line number as an index into rows.
    ASSERT_EQ(lines.size(), std::size(rows)) << kavitest::ReadFile(kLog);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kEntry)) << lines[i];
        // The time is 20 characters long, so the comparison starts at offset 21, just past the
        // tab.
        EXPECT_EQ(lines[i].substr(m[1].length() + 1), rows[i].fields) << rows[i].name;
        const time_t t = ParseUtc(m[1]);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    struct stat st;
    ASSERT_EQ(stat(kLog.c_str(), &st), 0);
    // The umask can only be read by setting it, so the second call puts it back. With a mask of
    // 022 the expected mode is 0644, with 077 it is 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
}

TEST_F(EventLogTest, ConcurrentProcessesNeverInterleave) {
    constexpr int kProcs = 8;
    constexpr int kEntries = 300;
    // Long texts make a torn write visible.
    const std::string pad(300, 'p');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child only counts failures and reports them by its exit status. The count is
            // reduced to 0 or 1 because a status keeps eight bits, and 256 failures would read as
            // success. _exit keeps the child from returning into the test and running TearDown on
            // the shared log.
            int failed = 0;
            for (int i = 0; i < kEntries; ++i) {
                const std::string snap = "s" + std::to_string(p) + "-" + std::to_string(i) + pad;
                failed += KAVILogSet1(9, 1, KAVI_EVENT_SUCCESS_SNAPSHOT_DELETE, snap.c_str(), "vol",
                                      nullptr, nullptr) != 0;
            }
            _exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string all = kavitest::ReadFile(kLog);
    ASSERT_FALSE(all.empty());
    // Checked on the raw text, since Lines cannot show whether the last entry was ended.
    EXPECT_EQ(all.back(), '\n');
    const auto lines = Lines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(kProcs * kEntries));
    std::set<std::string> seen;
    for (const auto &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kEntry)) << line;
        EXPECT_EQ(m[3], "0x13C80001");
        EXPECT_EQ(m[5], "vol");
        // 2400 lines, no snapshot name twice, and each expected name found below: together these
        // rule out lost, doubled and mixed entries.
        EXPECT_TRUE(seen.insert(m[4]).second) << "twice: " << m[4];
    }
    for (int p = 0; p < kProcs; ++p) {
        for (int i = 0; i < kEntries; ++i) {
            EXPECT_EQ(seen.count("s" + std::to_string(p) + "-" + std::to_string(i) + pad), 1u);
        }
    }
}

TEST_F(EventLogTest, WhatCannotBeWrittenFailsAndChangesNothing) {
    const std::string elsewhere = "/tmp/event-elsewhere";
    // EISDIR is the answer to opening a directory for writing, and ELOOP the one to a link that
    // open must not follow. ENXIO comes from a non-blocking open of a pipe without a reader; a
    // blocking open would hang the test.
    const struct {
        const char *name;
        std::function<void()> plant;
        Answer answer;
    } rows[] = {
        {"directory in its place",
         [] { ASSERT_EQ(mkdir(kLog.c_str(), 0755), 0); },
         {-1, ERR_OPEN_FAILED, EISDIR}},
        {"link in its place",
         [&] {
             kavitest::WriteFile(elsewhere, "kept\n");
             ASSERT_EQ(symlink(elsewhere.c_str(), kLog.c_str()), 0);
         },
         {-1, ERR_OPEN_FAILED, ELOOP}},
        {"pipe in its place",
         [] { ASSERT_EQ(mkfifo(kLog.c_str(), 0644), 0); },
         {-1, ERR_OPEN_FAILED, ENXIO}},
    };
    for (const auto &row : rows) {
        // Each plant needs a free path, or its mkdir, symlink or mkfifo would fail with EEXIST.
        Clean();
        row.plant();
        EXPECT_EQ(Call([] { return KAVILogSet1(9, 1, 1, "s", "v", nullptr, nullptr); }), row.answer)
            << row.name;
        // The link's target exists only from the second row on. Before that an empty text is
        // expected, afterwards the unchanged one.
        EXPECT_EQ(kavitest::ReadFile(elsewhere), kavitest::Exists(elsewhere) ? "kept\n" : "")
            << row.name;
    }
    unlink(elsewhere.c_str());
}

}  // namespace
