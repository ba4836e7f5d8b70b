// SPDX-License-Identifier: LGPL-2.1-or-later
// Snapshot creation and the per-volume maximum on real btrfs: what a created snapshot is
// on disk and in the metadata file, the names (UTC whatever the time zone), the
// maximum's reading of the settings file, and a rollback that leaves nothing behind in
// every failing step, real or injected at the platform boundary.
#include <errno.h>
#include <fcntl.h>
#include <kavicore.h>
#include <kavistorage.h>
#include <kavivolumesnapshot.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <barrier>
#include <kavicore.hpp>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "kavitest.h"

namespace {

using kavitest::Log;
using kavitest::ReadFile;
using kavitest::Shell;
using kavitest::Volume;
using kavitest::VolumeKind;
using kavitest::WriteFile;

constexpr char kSettings[] = "/etc.defaults/kaviinfo.conf";
constexpr char kNameRe[] = R"(GMT-\d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d)";
constexpr char kDefaultKeys[][8] = {"take-by", "lock", "desc", "hide"};
constexpr const char *kInfoKeys[] = {KAVI_SUBVOL_KEY_ID,          KAVI_SUBVOL_KEY_UUID,
                                     KAVI_SUBVOL_KEY_PARENT_UUID, KAVI_SUBVOL_KEY_GENERATION,
                                     KAVI_SUBVOL_KEY_CTIME,       KAVI_SUBVOL_KEY_READONLY};

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

// The metadata file as sections of key=value lines.
Sections ReadSections(const Volume &v) {
    Sections sections;
    std::istringstream in(ReadFile(v.metaPath()));
    Section *current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = &sections[line.substr(1, line.size() - 2)];
        } else if (auto eq = line.find('='); current && eq != std::string::npos) {
            (*current)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return sections;
}

// Subvolumes in the snapshot directory (a subvolume's root has inode 256).
std::vector<std::string> SnapshotSubvolumes(const Volume &v) {
    std::vector<std::string> subvols;
    if (!kavitest::IsDir(v.snapDir())) return subvols;
    for (const std::string &name : kavitest::ListDir(v.snapDir())) {
        struct stat st = {};
        if (stat(v.snapPath(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == 256) {
            subvols.push_back(name);
        }
    }
    return subvols;
}

std::set<std::string> Keys(const Section &section) {
    std::set<std::string> keys;
    for (const auto &[key, value] : section) keys.insert(key);
    return keys;
}

std::string ProgramOfThisProcess() {
    std::string cmdline = ReadFile("/proc/self/cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

std::string NameAt(time_t t) {
    struct tm tmUtc = {};
    gmtime_r(&t, &tmUtc);
    char name[64];
    strftime(name, sizeof(name), "GMT-%Y.%m.%d-%H.%M.%S", &tmUtc);
    return name;
}

// Waits for the start of the next second, so that what follows shares one second.
time_t NextSecond() {
    time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(1000);
    return time(nullptr);
}

// Checks the log lines, in order, against patterns in which VOL stands for the volume
// name, NAME for a snapshot name and LINE for a line number.
void ExpectLogLines(const std::vector<std::string> &lines, const std::vector<std::string> &patterns,
                    const std::string &vol) {
    ASSERT_EQ(lines.size(), patterns.size()) << Log().Dump();
    for (size_t i = 0; i < patterns.size(); ++i) {
        std::string re = patterns[i];
        for (auto [token, value] : {std::pair<std::string, std::string>{"VOL", vol},
                                    {"NAME", kNameRe},
                                    {"LINE", R"(\d+)"}}) {
            for (size_t at; (at = re.find(token)) != std::string::npos;)
                re.replace(at, token.size(), value);
        }
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(re)))
            << "line " << i << ": " << lines[i] << "\npattern: " << re;
    }
}

// A caller's attribute set, allocated as callers do.
kavi::core::Hash CallerHash(
    std::initializer_list<std::pair<const char *, const char *>> pairs = {}) {
    kavi::core::Hash hash(KAVCSzHashAlloc(1024));
    for (auto [key, value] : pairs) KAVCSzHashSetValue(hash.address(), key, value);
    return hash;
}

class CreateTest : public kavitest::SandboxTest {
  protected:
    void SetUp() override {
        kavitest::SandboxTest::SetUp();
        // Names must come out in UTC whatever the process's zone says.
        setenv("TZ", "XST-9:30", 1);
        tzset();
        errno = 0;
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        kavitest::SandboxTest::TearDown();
    }
    void MakeSnapDir() {
        ASSERT_EQ(Shell("/sbin/btrfs -q subvolume create " + vol().snapDir()), 0);
    }
    // A metadata file of n recorded snapshots that have no subvolume.
    void RecordFakeSnapshots(int n) {
        MakeSnapDir();
        std::string text;
        for (int i = 0; i < n; ++i) text += "[recorded-" + std::to_string(i) + "]\nhide=false\n";
        WriteFile(vol().metaPath(), text);
    }
    // Nothing of a failed creation is left: no subvolume, no section.
    void ExpectNothingCreated() {
        EXPECT_TRUE(SnapshotSubvolumes(vol()).empty());
        EXPECT_TRUE(ReadSections(vol()).empty()) << ReadFile(vol().metaPath());
    }
    fault::Scope faults_;
};

// A visible creation on a volume that has its snapshot directory: two holds of the metadata
// lock (the count and the record in one, the subvolume information in the other), the file
// system's type asked twice (the support check, the snapshot directory) and five subvolume
// tests (the name, the directory for the record, the volume root, the directory for the
// take, the directory for the information).
TEST_F(CreateTest, OneCreationLooksUpAndLocksOnlyWhatItNeeds) {
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr), 0) << Log().Dump();
    sleep(1);  // the counted one gets a second, and so a name, of its own
    fault::DisarmAll();
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr), 0) << Log().Dump();
    EXPECT_EQ(fault::Calls("KAVCFileLockTimeByFile"), 2);
    EXPECT_EQ(fault::Calls("KAVIGetFSType"), 2);
    EXPECT_EQ(fault::Calls("KAVIBtrfsIsSubVol"), 5);
}

TEST_F(CreateTest, TakesReadOnlySnapshotOfVolumeRootAndRecordsIt) {
    WriteFile(vol().root() + "/hello.txt", "hello\n");
    kavi::core::Hash attrs = CallerHash({{"desc", "nightly"}, {"origin", "scheduler"}});
    char name[64] = "untouched";

    const time_t before = time(nullptr);
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), attrs.address()), 0)
        << Log().Dump();
    const time_t after = time(nullptr);

    ASSERT_TRUE(std::regex_match(name, std::regex(kNameRe))) << name;
    time_t named = 0;
    ASSERT_EQ(KAVIVolumeSnapTimeGet(name, &named), 0);
    EXPECT_GE(named, before);
    EXPECT_LE(named, after);
    EXPECT_TRUE(NameAt(before) == name || NameAt(after) == name) << name;

    // A real read-only snapshot of the root, shown.
    EXPECT_EQ(SnapshotSubvolumes(vol()), std::vector<std::string>{name});
    const std::string path = vol().snapPath(name);
    EXPECT_EQ(ReadFile(path + "/hello.txt"), "hello\n");
    EXPECT_NE(Shell("echo x > " + path + "/new.txt 2>/dev/null"), 0);
    errno = 0;
    EXPECT_EQ(creat((path + "/new.txt").c_str(), 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(path.c_str()), 0);

    // Listed, with the defaults, the caller's keys and the platform's information.
    KAVCSzList *list = KAVCSzListAlloc(512);
    ASSERT_EQ(KAVIVolumeSnapList(vol().c_name(), &list), 0);
    ASSERT_EQ(list->nItem, 1);
    EXPECT_STREQ(KAVCSzListGet(list, 0), name);
    KAVCSzListFree(list);
    Sections sections = ReadSections(vol());
    ASSERT_EQ(sections.size(), 1u);
    Section &s = sections[name];
    EXPECT_EQ(s["desc"], "nightly");
    EXPECT_EQ(s["origin"], "scheduler");
    EXPECT_EQ(s["lock"], "true");
    EXPECT_EQ(s["hide"], "false");
    EXPECT_EQ(s["take-by"], ProgramOfThisProcess());
    for (const char *key : kInfoKeys) EXPECT_TRUE(s.count(key)) << key;

    // The caller's set now holds the defaults that were added.
    EXPECT_STREQ(KAVCSzHashGetValue(attrs.get(), "lock"), "true");
    EXPECT_STREQ(KAVCSzHashGetValue(attrs.get(), "hide"), "false");
    EXPECT_STREQ(KAVCSzHashGetValue(attrs.get(), "desc"), "nightly");
    EXPECT_EQ(KAVCSzHashGetValue(attrs.get(), "take-by"), ProgramOfThisProcess());
    EXPECT_TRUE(Log().Lines().empty()) << Log().Dump();
}

TEST_F(CreateTest, WithoutCallerSetRecordsExactlyDefaultsAndInformation) {
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr), 0) << Log().Dump();

    std::vector<std::string> subvols = SnapshotSubvolumes(vol());
    ASSERT_EQ(subvols.size(), 1u);
    Sections sections = ReadSections(vol());
    ASSERT_EQ(sections.size(), 1u);
    ASSERT_EQ(sections.begin()->first, subvols[0]);
    const Section &s = sections.begin()->second;
    std::set<std::string> expected(std::begin(kInfoKeys), std::end(kInfoKeys));
    expected.insert(std::begin(kDefaultKeys), std::end(kDefaultKeys));
    EXPECT_EQ(Keys(s), expected);
    EXPECT_EQ(s.at("take-by"), ProgramOfThisProcess());
    EXPECT_EQ(s.at("lock"), "true");
    EXPECT_EQ(s.at("desc"), "");
    EXPECT_EQ(s.at("hide"), "false");
}

TEST_F(CreateTest, HiddenCreationHidesTheSubvolume) {
    kavi::core::Hash attrs = CallerHash({{"hide", "true"}});
    char name[64] = {};
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), attrs.address()), 0)
        << Log().Dump();
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(vol().snapPath(name).c_str()), 1);
    EXPECT_EQ(ReadSections(vol())[name]["hide"], "true");
}

struct NameBufferCase {
    const char *name;
    size_t cb;
    size_t expectedLength;  // SIZE_MAX: the buffer stays untouched
};

class NameBufferTest : public CreateTest, public ::testing::WithParamInterface<NameBufferCase> {};

TEST_P(NameBufferTest, NameIsCutToTheBufferAndTerminated) {
    const NameBufferCase &c = GetParam();
    char buf[64];
    memset(buf, '#', sizeof(buf));
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), buf, c.cb, nullptr), 0) << Log().Dump();
    std::vector<std::string> subvols = SnapshotSubvolumes(vol());
    ASSERT_EQ(subvols.size(), 1u);
    if (c.expectedLength == SIZE_MAX) {
        EXPECT_EQ(buf[0], '#');
    } else {
        EXPECT_EQ(std::string(buf), subvols[0].substr(0, c.expectedLength));
        EXPECT_EQ(buf[c.expectedLength + 1], '#');  // nothing written beyond the terminator
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, NameBufferTest,
                         ::testing::Values(NameBufferCase{"Ten", 10, 9},
                                           NameBufferCase{"Exact", 24, 23},
                                           NameBufferCase{"One", 1, 0},
                                           NameBufferCase{"Zero", 0, SIZE_MAX}),
                         [](const auto &info) { return info.param.name; });

struct ArgumentCase {
    const char *name;
    const char *volume;
    const char *condition;
};

class ArgumentTest : public CreateTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentTest, RefusedBeforeAnythingIsTouched) {
    const ArgumentCase &c = GetParam();
    kavi::core::Hash attrs = CallerHash();
    ASSERT_EQ(KAVIVolumeSnapCreate(c.volume, nullptr, 0, attrs.address()), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_STREQ(KAVCErrorGetFile(), "snapshot_create");
    std::string condition = std::regex_replace(c.condition, std::regex(R"([()*])"), R"(\$&)");
    ExpectLogLines(Log().Lines(),
                   {"snapshot_create:LINE Invaild Argument \\(" + condition + "\\)=\\[0\\]\n?"},
                   vol().name());
    EXPECT_EQ(attrs->nItem, 0);  // no defaults were added
    EXPECT_FALSE(kavitest::Exists("/@volumesnap"));
    EXPECT_FALSE(kavitest::Exists(vol().snapDir()));
}

const std::string kLongName(256, 'v');

INSTANTIATE_TEST_SUITE_P(
    Names, ArgumentTest,
    ::testing::Values(ArgumentCase{"Null", nullptr, "((void *)0) != szVolName"},
                      ArgumentCase{"Empty", "", "IsSafeName(szVolName)"},
                      ArgumentCase{"Dot", ".", "IsSafeName(szVolName)"},
                      ArgumentCase{"DotDot", "..", "IsSafeName(szVolName)"},
                      ArgumentCase{"Slash", "x/..", "IsSafeName(szVolName)"},
                      ArgumentCase{"TooLong", kLongName.c_str(), "IsSafeName(szVolName)"}),
    [](const auto &info) { return info.param.name; });

TEST_F(CreateTest, VolumeThatIsNotBtrfsIsRefusedAndTheCallersSetKept) {
    Volume tmpfs(kavitest::UniqueVolumeName(), VolumeKind::Tmpfs);
    kavi::core::Hash attrs = CallerHash({{"desc", "x"}});
    ASSERT_EQ(KAVIVolumeSnapCreate(tmpfs.c_name(), nullptr, 0, attrs.address()), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_FS_NOT_SUPPORTED);
    EXPECT_EQ(attrs->nItem, 1);
    EXPECT_FALSE(kavitest::Exists(tmpfs.snapDir()));
}

TEST_F(CreateTest, HideValueOtherThanTrueOrFalseIsRefused) {
    kavi::core::Hash attrs = CallerHash({{"hide", "maybe"}});
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, attrs.address()), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_FALSE(kavitest::Exists(vol().snapDir()));
}

// ---- The maximum ----

struct MaximumCase {
    const char *name;
    const char *settings;  // content of the settings file; nullptr: no file
    int maximum;
    int recorded;  // snapshots recorded before the check
    bool refused;
};

class MaximumTest : public CreateTest, public ::testing::WithParamInterface<MaximumCase> {};

TEST_P(MaximumTest, SettingDecidesAndHiddenCreationsAreExempt) {
    const MaximumCase &c = GetParam();
    if (c.settings) WriteFile(kSettings, c.settings);
    if (c.recorded > 0) RecordFakeSnapshots(c.recorded);
    EXPECT_EQ(KAVIVolumeSnapMaximumGet(), c.maximum);

    KAVCErrSetEx(0x1234, "caller", 7);
    EXPECT_EQ(KAVIVolumeSnapCheckReachMaxSnapshot(vol().c_name()), c.refused ? -1 : 0);
    // The refusal sets no code of its own. (Where the settings file or key is missing, or the
    // volume has no metadata file, the error state holds the platform's answer instead.)
    if (c.recorded > 0 && c.settings && strstr(c.settings, "max_snapshots_per_volume")) {
        EXPECT_EQ(KAVCErrGet(), 0x1234);
    }
    const int result = KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr);
    std::vector<std::string> subvols = SnapshotSubvolumes(vol());
    if (!c.refused) {
        EXPECT_EQ(result, 0) << Log().Dump();
        EXPECT_EQ(subvols.size(), 1u);
        EXPECT_TRUE(Log().Lines().empty()) << Log().Dump();
        return;
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(subvols.empty());
    EXPECT_EQ(ReadSections(vol()).size(), static_cast<size_t>(c.recorded));
    ExpectLogLines(Log().Lines(),
                   {"snapshot_create:LINE Too many volume snapshots",
                    "snapshot_create:LINE Too many volume snapshots"},
                   vol().name());

    kavi::core::Hash hidden = CallerHash({{"hide", "true"}});
    char name[64] = {};
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), hidden.address()), 0)
        << Log().Dump();
    EXPECT_EQ(SnapshotSubvolumes(vol()), std::vector<std::string>{name});
    EXPECT_EQ(KAVIBtrfsSubvolHideAttrGet(vol().snapPath(name).c_str()), 1);
    EXPECT_EQ(ReadSections(vol()).size(), static_cast<size_t>(c.recorded) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MaximumTest,
    ::testing::Values(
        MaximumCase{"NoFileDefault", nullptr, 256, 255, false},
        MaximumCase{"NoFileDefaultReached", nullptr, 256, 256, true},
        MaximumCase{"KeyAbsent", "other_key=3\n", 256, 0, false},
        MaximumCase{"TenBelow", "max_snapshots_per_volume=\"10\"\n", 10, 9, false},
        MaximumCase{"TenReached", "max_snapshots_per_volume=\"10\"\n", 10, 10, true},
        MaximumCase{"TenExceeded", "max_snapshots_per_volume=10\n", 10, 12, true},
        MaximumCase{"ZeroRefusesEvenAnEmptyVolume", "max_snapshots_per_volume=\"0\"\n", 0, 0, true},
        MaximumCase{"TextAfterDigits", "max_snapshots_per_volume=\"20 words\"\n", 20, 19, false},
        MaximumCase{"TextAfterDigitsReached", "max_snapshots_per_volume=20 words\n", 20, 20, true},
        MaximumCase{"NoDigits", "max_snapshots_per_volume=\"many\"\n", 0, 0, true},
        MaximumCase{"Negative", "max_snapshots_per_volume=\" -5\"\n", -5, 0, true},
        MaximumCase{"BeyondIntSaturates", "max_snapshots_per_volume=\"99999999999\"\n", INT_MAX, 3,
                    false}),
    [](const auto &info) { return info.param.name; });

TEST_F(CreateTest, MaximumCheckOfNullVolumeIsRefusedByTheListing) {
    EXPECT_EQ(KAVIVolumeSnapCheckReachMaxSnapshot(nullptr), -1);
    ExpectLogLines(
        Log().Lines(),
        {R"(snapshot_list:LINE Invaild Argument \(\(\(void \*\)0\) != szVolName\)=\[0\]\n?)",
         R"(snapshot_create:LINE Failed to get volume\(\(null\)\) snapshot list \[0x0D00 snapshot_list:LINE\])"},
        vol().name());
}

// ---- Failing steps: the rollback leaves nothing ----

struct FailureCase {
    const char *name;
    const char *function;  // platform call to fail
    int nth;               // which of its calls in the creation
    long result;
    int err;
    int code;
    bool callerSet;  // the caller hands in a set (else the creation makes its own)
    int expectedCode;
    std::vector<std::string> lines;  // the whole log, in order
};

class FailureTest : public CreateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, LeavesNeitherSectionNorSubvolume) {
    const FailureCase &c = GetParam();
    kavi::core::Hash attrs = CallerHash({{"desc", "kept"}});
    fault::Arm(c.function, c.nth, c.result, c.err, c.code);
    errno = 0;
    ASSERT_EQ(
        KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, c.callerSet ? attrs.address() : nullptr),
        -1);
    EXPECT_EQ(KAVCErrGet(), c.expectedCode);
    ExpectNothingCreated();
    ExpectLogLines(Log().Lines(), c.lines, vol().name());
}

constexpr char kRollbackLine[] =
    R"(snapshot_create:LINE Failed to create snapshot\n\[0x%04X \S+:LINE\])";
std::string Rollback(int code) {
    char line[128];
    snprintf(line, sizeof(line), kRollbackLine, code);
    return line;
}
const std::string kTakeLine =
    R"(snapshot_create:LINE Faild to create subvolume /VOL/@volumesnap/NAME\.\n?)";
const std::string kNoSpaceLine =
    R"(snapshot_create:(\d+) Volume \[VOL\] is running out of space\[0x2500 snapshot_create:\1\])";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, FailureTest,
    ::testing::Values(
        //          name, function, nth, result, errno, code, caller's set, code afterwards, log
        FailureCase{"OwnSetAllocation", "KAVCSzHashAlloc", 1, 0, ENOMEM, ERR_OUT_OF_MEMORY, false,
                    ERR_OUT_OF_MEMORY, {}},
        FailureCase{"ClockRead", "time", 1, -1, EOVERFLOW, 0, true, ERR_SYSTEM, {}},
        FailureCase{"UtcConversion", "gmtime_r", 1, 0, EOVERFLOW, 0, true, ERR_SYSTEM, {}},
        FailureCase{"SectionAdd", "KAVCFileAddSection", 1, -1, EIO, ERR_WRITE_FAILED, true,
                    ERR_WRITE_FAILED,
                    {R"(snapshot_meta:LINE Failed to add section \[NAME\] to file \[/VOL/@volumesnap/@VOL\.meta\]\[0x0400 \S+:LINE\])",
                     R"(snapshot_create:LINE Failed to add metadata for volume \[VOL\], snapshot \[NAME\] \[0x0400 \S+:LINE\])"}},
        // The information set is the first hash the creation allocates with a caller's set,
        // the second without.
        FailureCase{"InformationSetAllocation", "KAVCSzHashAlloc", 1, 0, ENOMEM, ERR_OUT_OF_MEMORY,
                    true, ERR_OUT_OF_MEMORY, {Rollback(ERR_OUT_OF_MEMORY)}},
        FailureCase{"InformationSetAllocationOwnSet", "KAVCSzHashAlloc", 2, 0, ENOMEM,
                    ERR_OUT_OF_MEMORY, false, ERR_OUT_OF_MEMORY, {Rollback(ERR_OUT_OF_MEMORY)}},
        // Type lookups: the support check, then the snapshot directory.
        FailureCase{"SnapshotDirectory", "KAVIGetFSType", 2, -1, EIO, ERR_READ_FAILED, true,
                    ERR_READ_FAILED,
                    {R"(snapshot_utils:LINE The volume\(VOL\) is not btrfs type)",
                     R"(snapshot_create:LINE Fail to create and get snapshot dir for volume VOL\. \[0x0300 \S+:LINE\])",
                     Rollback(ERR_READ_FAILED)}},
        FailureCase{"SnapshotTake", "KAVIBtrfsReadOnlySnapshotTake", 1, -1, EIO, ERR_BTRFS_FAILED,
                    true, ERR_SYSTEM, {kTakeLine, Rollback(ERR_SYSTEM)}},
        FailureCase{"HiddenState", "KAVIBtrfsSubvolHideAttrSet", 1, -1, EIO, ERR_BTRFS_FAILED, true,
                    ERR_BTRFS_FAILED, {Rollback(ERR_BTRFS_FAILED)}},
        FailureCase{"Information", "KAVISnapFillSubvolInfoWithPath", 1, -1, EIO, ERR_BTRFS_FAILED,
                    true, ERR_BTRFS_FAILED,
                    {R"(snapshot_utils:LINE Failed to fill subvol info by path\[/VOL/@volumesnap/NAME\]\[0x0B00 \S+:LINE\])",
                     Rollback(ERR_BTRFS_FAILED)}},
        FailureCase{"MultiSet", "KAVCFileSetSection", 1, -1, EIO, ERR_WRITE_FAILED, true,
                    ERR_WRITE_FAILED, {Rollback(ERR_WRITE_FAILED)}},
        // Out of space in a failing step replaces the code, whatever the step set.
        FailureCase{"SnapshotTakeOutOfSpace", "KAVIBtrfsReadOnlySnapshotTake", 1, -1, ENOSPC,
                    ERR_BTRFS_FAILED, true, ERR_NO_SPACE,
                    {kTakeLine, Rollback(ERR_SYSTEM), kNoSpaceLine}},
        FailureCase{"MultiSetOutOfSpace", "KAVCFileSetSection", 1, -1, ENOSPC, ERR_WRITE_FAILED,
                    true, ERR_NO_SPACE, {Rollback(ERR_WRITE_FAILED), kNoSpaceLine}}),
    [](const auto &info) { return info.param.name; });
// clang-format on

// A deletion removed the record of a creation whose snapshot was not taken yet, and a second
// creation of that name recorded it again. When the second one's snapshot take then meets
// the first one's subvolume, the record stays: it now stands for that snapshot, and removing
// it would leave a snapshot without a record.
TEST_F(CreateTest, RecordStaysWhenAnotherCreationTookTheName) {
    const std::string name = "GMT-2024.03.05-14.07.09";
    kavitest::MakeSnapshotSubvolume(vol(), name);
    int rc;
    {
        fault::Scope scope;
        fault::Arm("time", 1, 1709647629, 0);
        // The existence test (the snapshot's path) runs before the other creation's
        // snapshot appears.
        fault::Arm("KAVIBtrfsIsSubVol", 1, -1, ENOENT);
        rc = KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_SYSTEM);
    EXPECT_EQ(ReadSections(vol()).count(name), 1u) << ReadFile(vol().metaPath());
    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(name).c_str()), 1);
}

// A deletion removed the record of a creation whose snapshot was then taken; that creation
// fails at a later step and destroys its subvolume, and before its rollback reaches the
// record, a second creation of that name records it again and takes its snapshot. The
// rollback leaves that record alone: it stands for the second creation's snapshot.
const Volume *gOtherVolume = nullptr;
const char *gOtherName = nullptr;
// What happened meanwhile, in one step: the deletion's removal of our record, then the
// other creation's record and snapshot.
void OtherCreationOfTheSameName() {
    ASSERT_EQ(KAVCFileRemoveSection(gOtherVolume->metaPath().c_str(), gOtherName), 1);
    kavi::core::Hash attrs = CallerHash({{"desc", "other"}});
    ASSERT_EQ(KAVIVolumeSnapMetaSectionAdd(gOtherVolume->c_name(), gOtherName, attrs.get()), 0);
    kavitest::MakeSnapshotSubvolume(*gOtherVolume, gOtherName);
}

TEST_F(CreateTest, RollbackLeavesTheRecordOfAnotherCreationsSnapshot) {
    const std::string name = "GMT-2024.03.05-14.07.10";
    gOtherVolume = &vol();
    gOtherName = name.c_str();
    int rc;
    {
        fault::Scope scope;
        fault::Arm("time", 1, 1709647630, 0);
        fault::Arm("KAVIBtrfsSubvolHideAttrSet", 1, -1, EIO, ERR_BTRFS_FAILED);
        fault::After("KAVIBtrfsDeleteSubVol", OtherCreationOfTheSameName);
        rc = KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BTRFS_FAILED);
    char desc[64] = {};
    EXPECT_EQ(KAVIVolumeSnapAttrGet(vol().c_name(), name.c_str(), "desc", desc, sizeof(desc)), 0)
        << ReadFile(vol().metaPath());
    EXPECT_STREQ(desc, "other");
    EXPECT_EQ(KAVIBtrfsIsSubVol(vol().snapPath(name).c_str()), 1);
}

// Two creations of one name in one second with a deletion between them. The first has
// taken its snapshot (and read its information); then a deletion removes that snapshot and
// its record, and a second creation of the same name records and takes its own. The
// record of the name then belongs to the second snapshot: the first creation must neither
// write its subvolume's attributes into it nor, when it rolls back, destroy it.
int gSecondResult = 0;
// The deletion of the first snapshot and the second creation, run by the first creation's
// thread at the moment the hook fires (its clock reads all give the same second).
void DeletionAndSecondCreation() {
    kavi::core::List batch(KAVCSzListAlloc(4));
    ASSERT_EQ(KAVCSzListPush(batch.address(), gOtherName), 0);
    kavi::core::MResult result(KAVCMResultAlloc());
    ASSERT_EQ(KAVIVolumeSnapDelete(gOtherVolume->c_name(), batch.get(), result.address()), 0)
        << Log().Dump();
    kavi::core::Hash attrs = CallerHash({{"desc", "second"}});
    gSecondResult = KAVIVolumeSnapCreate(gOtherVolume->c_name(), nullptr, 0, attrs.address());
}

// The subvolume attributes of the record of `name` against those of the subvolume of
// that name, as the storage platform reads them now.
void ExpectRecordDescribesItsSubvolume(const Volume &v, const std::string &name) {
    kavi::core::Hash info(KAVCSzHashAlloc(16));
    ASSERT_EQ(KAVISnapFillSubvolInfoWithPath(v.snapPath(name).c_str(), info.address()), 0);
    Section record = ReadSections(v)[name];
    for (const char *key : {KAVI_SUBVOL_KEY_ID, KAVI_SUBVOL_KEY_UUID, KAVI_SUBVOL_KEY_CTIME}) {
        EXPECT_EQ(record[key], KAVCSzHashGetValue(info.get(), key)) << key << "\n"
                                                                    << ReadFile(v.metaPath());
    }
}

TEST_F(CreateTest, AttributesOfASnapshotDeletedMeanwhileNeverLandInTheNextRecord) {
    const std::string name = "GMT-2024.03.05-14.07.11";
    gOtherVolume = &vol();
    gOtherName = name.c_str();
    gSecondResult = -1;
    int rc;
    {
        fault::Scope scope;
        fault::Arm("time", 1, 1709647631, 0, 0, 0);
        // Between the first creation's information read and its write into the record.
        fault::After("KAVISnapFillSubvolInfoWithPath", DeletionAndSecondCreation);
        kavi::core::Hash attrs = CallerHash({{"desc", "first"}});
        rc = KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, attrs.address());
    }
    EXPECT_EQ(gSecondResult, 0) << Log().Dump();
    // The first snapshot is gone: its creation did not complete.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_SECTION_NOT_FOUND);
    EXPECT_EQ(SnapshotSubvolumes(vol()), std::vector<std::string>{name});
    ASSERT_EQ(ReadSections(vol()).size(), 1u) << ReadFile(vol().metaPath());
    EXPECT_EQ(ReadSections(vol())[name]["desc"], "second");
    ExpectRecordDescribesItsSubvolume(vol(), name);
}

TEST_F(CreateTest, RollbackNeverDestroysASnapshotThatReplacedItsOwn) {
    const std::string name = "GMT-2024.03.05-14.07.12";
    gOtherVolume = &vol();
    gOtherName = name.c_str();
    gSecondResult = -1;
    int rc;
    {
        fault::Scope scope;
        fault::Arm("time", 1, 1709647632, 0, 0, 0);
        fault::After("KAVIBtrfsSubvolHideAttrSet", DeletionAndSecondCreation);
        // The second creation's information read is the first call, the first creation's
        // the second: that one fails, and the first creation rolls back.
        fault::Arm("KAVISnapFillSubvolInfoWithPath", 2, -1, EIO, ERR_BTRFS_FAILED);
        rc = KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr);
    }
    EXPECT_EQ(gSecondResult, 0) << Log().Dump();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BTRFS_FAILED);
    EXPECT_EQ(SnapshotSubvolumes(vol()), std::vector<std::string>{name}) << Log().Dump();
    ASSERT_EQ(ReadSections(vol()).size(), 1u) << ReadFile(vol().metaPath());
    EXPECT_EQ(ReadSections(vol())[name]["desc"], "second");
    ExpectRecordDescribesItsSubvolume(vol(), name);
}

// A rollback whose own removal fails leaves that piece behind, and the caller still sees
// the error state of the step that failed. A subvolume that could not be destroyed keeps
// its record: a snapshot is never left without one.
TEST_F(CreateTest, RollbackThatCannotRemoveKeepsTheCause) {
    struct Case {
        const char *name;
        const char *failing;  // the step that fails
        const char *removal;  // the removal that fails as well
        int expectedCode;
        bool subvolumeLeft;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"subvolume and its section stay",
         "KAVIBtrfsSubvolHideAttrSet",
         "KAVIBtrfsDeleteSubVol",
         ERR_BTRFS_FAILED,
         true,
         {R"(snapshot_utils:LINE Failed to delete subvolume: /VOL/@volumesnap/NAME)",
          Rollback(ERR_BTRFS_FAILED)}},
        {"section stays",
         "KAVIBtrfsReadOnlySnapshotTake",
         "KAVCFileRemoveSection",
         ERR_SYSTEM,
         false,
         {kTakeLine, Rollback(ERR_SYSTEM),
          R"(snapshot_meta:LINE Failed to remove section: NAME from /VOL/@volumesnap/@VOL\.meta \[0x0400 fault:0\])"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Volume v(kavitest::UniqueVolumeName());
        Log().Clear();
        fault::DisarmAll();
        fault::Arm(c.failing, 1, -1, EIO, ERR_BTRFS_FAILED);
        fault::Arm(c.removal, 1, -1, EIO, ERR_WRITE_FAILED);
        ASSERT_EQ(KAVIVolumeSnapCreate(v.c_name(), nullptr, 0, nullptr), -1);
        EXPECT_EQ(KAVCErrGet(), c.expectedCode);
        EXPECT_STRNE(KAVCErrorGetFile(), "snapshot_utils");
        EXPECT_STRNE(KAVCErrorGetFile(), "snapshot_meta");
        ExpectLogLines(Log().Lines(), c.lines, v.name());
        EXPECT_EQ(SnapshotSubvolumes(v).size(), c.subvolumeLeft ? 1u : 0u);
        EXPECT_EQ(ReadSections(v).size(), 1u);
    }
}

// The rollback's own hold of the metadata lock times out once (the volume is busy): it
// waits again, and the section still goes with the subvolume.
TEST_F(CreateTest, RollbackWaitsOutABusyLock) {
    // The record's hold is the first request, the rollback's the second.
    fault::Arm("KAVIBtrfsSubvolHideAttrSet", 1, -1, EIO, ERR_BTRFS_FAILED);
    fault::Arm("KAVCFileLockTimeByFile", 2, 0, EAGAIN, ERR_LOCK_TIMEOUT);
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BTRFS_FAILED);
    EXPECT_EQ(fault::Calls("KAVCFileLockTimeByFile"), 3);
    ExpectNothingCreated();
}

TEST_F(CreateTest, VolumeRootThatIsNotASubvolumeIsRolledBack) {
    // A btrfs volume whose root is a plain directory: a bind mount of one.
    const std::string name = kavitest::UniqueVolumeName();
    const std::string backing = "/.pool/plain-" + name;
    ASSERT_EQ(
        Shell("mkdir -p " + backing + " /" + name + " && mount --bind " + backing + " /" + name),
        0);
    struct Unmount {
        std::string mount, backing;
        ~Unmount() {
            Shell("/sbin/btrfs -q subvolume delete " + mount +
                  "/@volumesnap >/dev/null 2>&1; umount " + mount + "; rmdir " + mount +
                  "; rm -rf " + backing);
        }
    } unmount{"/" + name, backing};

    ASSERT_EQ(KAVIVolumeSnapCreate(name.c_str(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_BAD_ARGUMENT);
    EXPECT_STREQ(KAVCErrorGetFile(), "snapshot_create");
    const std::string meta = "/" + name + "/@volumesnap/@" + name + ".meta";
    EXPECT_EQ(ReadFile(meta), "");
    EXPECT_EQ(kavitest::ListDir("/" + name + "/@volumesnap"),
              std::vector<std::string>{"@" + name + ".meta"});
    ExpectLogLines(Log().Lines(), {Rollback(ERR_BAD_ARGUMENT)}, name);
}

TEST_F(CreateTest, StaleSectionWithTheNewNameIsRefusedAndKept) {
    MakeSnapDir();
    const time_t now = NextSecond();
    std::string stale;
    for (time_t t = now; t <= now + 2; ++t) stale += "[" + NameAt(t) + "]\nlock=false\n";
    WriteFile(vol().metaPath(), stale);

    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(KAVCErrGet(), ERR_SECTION_EXISTS);
    EXPECT_EQ(ReadFile(vol().metaPath()), stale);
    EXPECT_TRUE(SnapshotSubvolumes(vol()).empty());
    ExpectLogLines(
        Log().Lines(),
        {R"(snapshot_meta:(\d+) Failed to add section \[NAME\] to file \[/VOL/@volumesnap/@VOL\.meta\], because section is exist\.\[0x2300 snapshot_meta:\1\])",
         R"(snapshot_create:LINE Failed to add metadata for volume \[VOL\], snapshot \[NAME\] \[0x2300 snapshot_meta:LINE\])"},
        vol().name());
}

TEST_F(CreateTest, SecondCreationInTheSameSecondIsRefused) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t start = NextSecond();
        char first[64] = {};
        ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), first, sizeof(first), nullptr), 0);
        const std::string before = ReadFile(vol().metaPath());
        const std::vector<std::string> subvols = SnapshotSubvolumes(vol());
        Log().Clear();
        const int second = KAVIVolumeSnapCreate(vol().c_name(), nullptr, 0, nullptr);
        if (time(nullptr) != start) continue;  // the pair straddled a second: try again
        EXPECT_EQ(second, -1);
        EXPECT_EQ(KAVCErrGet(), ERR_SNAPSHOT_EXISTS);
        EXPECT_EQ(ReadFile(vol().metaPath()), before);
        EXPECT_EQ(SnapshotSubvolumes(vol()), subvols);
        EXPECT_TRUE(Log().Lines().empty()) << Log().Dump();
        return;
    }
    FAIL() << "no two creations fell into one second in 5 attempts";
}

TEST_F(CreateTest, ConcurrentCreatorsInOneSecondYieldOneSnapshot) {
    struct Outcome {
        int result = 0;
        int code = 0;
        char name[64] = {};
    };
    int successes = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        Outcome outcomes[2];
        std::barrier start(2);
        auto creator = [&](Outcome &o) {
            start.arrive_and_wait();
            o.result = KAVIVolumeSnapCreate(vol().c_name(), o.name, sizeof(o.name), nullptr);
            o.code = KAVCErrGet();  // this thread's own error state
        };
        std::thread a(creator, std::ref(outcomes[0]));
        std::thread b(creator, std::ref(outcomes[1]));
        a.join();
        b.join();
        for (const Outcome &o : outcomes) successes += o.result == 0;
        if (outcomes[0].result == 0 && outcomes[1].result == 0) continue;  // two seconds
        ASSERT_NE(outcomes[0].result, outcomes[1].result) << "both failed: " << Log().Dump();
        const Outcome &loser = outcomes[0].result == 0 ? outcomes[1] : outcomes[0];
        const Outcome &winner = outcomes[0].result == 0 ? outcomes[0] : outcomes[1];
        EXPECT_TRUE(loser.code == ERR_SECTION_EXISTS || loser.code == ERR_SNAPSHOT_EXISTS)
            << std::hex << loser.code;
        std::vector<std::string> subvols = SnapshotSubvolumes(vol());
        Sections sections = ReadSections(vol());
        EXPECT_EQ(subvols.size(), static_cast<size_t>(successes));
        EXPECT_EQ(sections.size(), static_cast<size_t>(successes));
        EXPECT_TRUE(sections.count(winner.name));
        EXPECT_EQ(subvols.back(), winner.name);
        return;
    }
    FAIL() << "no two creations fell into the same second in 20 attempts";
}

// ---- Out of space ----

TEST_F(CreateTest, UnsupportedInformationIsToleratedEvenOutOfSpace) {
    struct Case {
        const char *name;
        int err;
    };
    for (const Case &c : {Case{"plain", EOPNOTSUPP}, Case{"out of space", ENOSPC}}) {
        SCOPED_TRACE(c.name);
        Volume v(kavitest::UniqueVolumeName());
        Log().Clear();
        fault::Arm("KAVISnapFillSubvolInfoWithPath", 1, -1, c.err, ERR_FS_NOT_SUPPORTED);
        errno = 0;
        char name[64] = {};
        ASSERT_EQ(KAVIVolumeSnapCreate(v.c_name(), name, sizeof(name), nullptr), 0) << Log().Dump();
        EXPECT_EQ(SnapshotSubvolumes(v), std::vector<std::string>{name});
        std::set<std::string> defaults(std::begin(kDefaultKeys), std::end(kDefaultKeys));
        EXPECT_EQ(Keys(ReadSections(v)[name]), defaults);
        std::vector<std::string> lines = {
            R"(snapshot_utils:LINE Failed to fill subvol info by path\[/VOL/@volumesnap/NAME\]\[0xD900 \S+:LINE\])"};
        if (c.err == ENOSPC) {
            lines.push_back(kNoSpaceLine);
            EXPECT_EQ(KAVCErrGet(), ERR_NO_SPACE);
        }
        ExpectLogLines(Log().Lines(), lines, v.name());
        fault::DisarmAll();
    }
}

// The error number is not cleared at the start, but the creation's own calls overwrite it
// (the existence test of the new name answers "absent" with ENOENT): a stale value never
// turns a success into a failure.
TEST_F(CreateTest, OutOfSpaceLeftFromBeforeTheCallKeepsTheResult) {
    errno = ENOSPC;
    char name[64] = {};
    ASSERT_EQ(KAVIVolumeSnapCreate(vol().c_name(), name, sizeof(name), nullptr), 0) << Log().Dump();
    EXPECT_EQ(SnapshotSubvolumes(vol()), std::vector<std::string>{name});
    EXPECT_EQ(ReadSections(vol()).count(name), 1u);
}

// A tiny volume filled to the last block: taking a snapshot really fails for lack of space.
TEST_F(CreateTest, FullVolumeFailsWithNoSpaceAndLeavesNothing) {
    struct Case {
        const char *name;
        bool recordedBefore;  // a snapshot directory and metadata file exist already
    };
    for (const Case &c : {Case{"fresh volume", false}, Case{"volume with a snapshot", true}}) {
        SCOPED_TRACE(c.name);
        Volume v(kavitest::UniqueVolumeName(), VolumeKind::TinyBtrfs);
        char first[64] = {};
        if (c.recordedBefore) {
            ASSERT_EQ(KAVIVolumeSnapCreate(v.c_name(), first, sizeof(first), nullptr), 0)
                << Log().Dump();
            NextSecond();
        }
        kavitest::FillVolume(v);
        const std::string metaBefore = ReadFile(v.metaPath());
        Log().Clear();

        errno = 0;
        ASSERT_EQ(KAVIVolumeSnapCreate(v.c_name(), nullptr, 0, nullptr), -1) << Log().Dump();
        std::vector<std::string> lines = Log().Lines();
        ASSERT_FALSE(lines.empty());
        const bool noSpace = std::regex_match(
            lines.back(),
            std::regex(std::regex_replace(kNoSpaceLine, std::regex("VOL"), v.name())));
        // Whether the snapshot directory or the record cannot be made, the caller is told
        // that the volume is out of space.
        EXPECT_EQ(KAVCErrGet(), ERR_NO_SPACE) << std::hex << KAVCErrGet() << Log().Dump();
        EXPECT_TRUE(noSpace) << Log().Dump();
        if (!c.recordedBefore) {
            EXPECT_FALSE(kavitest::Exists(v.snapDir()));
        }
        EXPECT_EQ(ReadFile(v.metaPath()), metaBefore);
        std::vector<std::string> expected;
        if (c.recordedBefore) expected.push_back(first);
        EXPECT_EQ(SnapshotSubvolumes(v), expected);
    }
}

}  // namespace
