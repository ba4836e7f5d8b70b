// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the event log through the system platform: the newest entries, oldest first,
// from logs short and long, and refusals of what is no log file.
#include <kavistorage.h>
#include <kavitest.h>
#include <unistd.h>

#include <kavicore.hpp>

namespace {

class EventLogReadTest : public kavitest::SandboxTest {};

std::vector<std::string> Latest(int n, int *rc) {
    kavi::core::List list(KAVCSzListAlloc(4));
    *rc = KAVILogGetLatest(n, list.address());
    return kavi::core::Items(list.get());
}

TEST_F(EventLogReadTest, NewestEntriesOldestFirst) {
    KAVI_REQUIRE_SANDBOX();
    int rc = 0;
    EXPECT_TRUE(Latest(5, &rc).empty());  // no log yet
    EXPECT_EQ(rc, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KAVILogSet1(9, 1, KAVI_EVENT_SUCCESS_SNAPSHOT_DELETE,
                              ("snap" + std::to_string(i)).c_str(), "vol", nullptr, nullptr),
                  0);
    auto two = Latest(2, &rc);
    ASSERT_EQ(rc, 2);
    EXPECT_NE(two[0].find("\tsnap1\tvol\t"), std::string::npos) << two[0];
    EXPECT_NE(two[1].find("\tsnap2\tvol\t"), std::string::npos) << two[1];
    EXPECT_EQ(Latest(10, &rc).size(), 3u);
}

TEST_F(EventLogReadTest, LongLogsAcrossBlocks) {
    KAVI_REQUIRE_SANDBOX();
    // Lines of 1,000 bytes so that entries straddle the reader's block boundaries.
    std::string content;
    const int kLines = 300;
    for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(999, 'x');
        content += line + "\n";
    }
    kavitest::WriteFile(KAVI_EVENT_LOG_PATH, content);
    for (int n : {1, 65, 66, 200, kLines, kLines + 5}) {
        int rc = 0;
        auto lines = Latest(n, &rc);
        const int expect = std::min(n, kLines);
        ASSERT_EQ(rc, expect) << n;
        for (int i = 0; i < expect; ++i) {
            EXPECT_EQ(lines[static_cast<size_t>(i)].size(), 999u);
            EXPECT_EQ(
                lines[static_cast<size_t>(i)].rfind(std::to_string(kLines - expect + i) + ":", 0),
                0u)
                << n << " " << i;
        }
    }
    // A last line without its line end (cut by a full disk) is still an entry.
    kavitest::WriteFile(KAVI_EVENT_LOG_PATH, "a\nb\ncut");
    int rc = 0;
    EXPECT_EQ(Latest(2, &rc), (std::vector<std::string>{"b", "cut"}));
}

TEST_F(EventLogReadTest, RefusesWhatIsNoLogFile) {
    KAVI_REQUIRE_SANDBOX();
    kavitest::WriteFile("/var/log/elsewhere", "x\n");
    ASSERT_EQ(symlink("/var/log/elsewhere", KAVI_EVENT_LOG_PATH), 0);
    int rc = 0;
    Latest(1, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_NOT_REGULAR_FILE);
    unlink(KAVI_EVENT_LOG_PATH);
    ASSERT_EQ(mkdir(KAVI_EVENT_LOG_PATH, 0755), 0);
    Latest(1, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_NOT_REGULAR_FILE);
    rmdir(KAVI_EVENT_LOG_PATH);
    Latest(0, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_EQ(KAVILogGetLatest(1, nullptr), -1);
}

}  // namespace
