// SPDX-License-Identifier: LGPL-2.1-or-later
// The documents a front end reads that the other commands lack: `volumes` (the btrfs
// volumes mounted at /NAME, from the mount table), the JSON answers of hold, release and
// drop (one document: the count each leaves), failures included, and the size in the list.
#include <kavitest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

class KavisnapDocumentsTest : public kavitest::SandboxTest {};

// Parsing never throws here: output that is not JSON, or that holds a second document after the
// first, gives a discarded value whose is_object() is false. So the is_object() assertions double
// as the check that one document was printed, and they come before the members are read.
json Document(const tooltest::Run &r) { return json::parse(r.out, nullptr, false); }

// The names keep the order of the document, which the sort check on them depends on.
std::vector<std::string> VolumeNames(const json &doc) {
    std::vector<std::string> names;
    for (const json &v : doc["volumes"]) names.push_back(v["name"]);
    return names;
}

TEST_F(KavisnapDocumentsTest, VolumesListsTheBtrfsMountsAtTopLevelNamesOnly) {
    // With the fixture's own volume these make two names that must be listed and two that must
    // not: one mounted with another file system, one no mount at all.
    kavitest::Volume other(kavitest::UniqueVolumeName());
    kavitest::Volume tmpfs(kavitest::UniqueVolumeName(), kavitest::VolumeKind::Tmpfs);
    kavitest::Volume plain(kavitest::UniqueVolumeName(), kavitest::VolumeKind::Directory);
    tooltest::Run r = tooltest::Kavisnap({"volumes", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = Document(r);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["format_version"], 1);
    const std::vector<std::string> names = VolumeNames(doc);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.out;
    // A linear search, so these answers hold even when the sort expectation above has failed.
    auto has = [&](const std::string &n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    EXPECT_TRUE(has(vol().name())) << r.out;
    EXPECT_TRUE(has(other.name())) << r.out;
    EXPECT_FALSE(has(tmpfs.name())) << "not btrfs: " << r.out;
    EXPECT_FALSE(has(plain.name())) << "not a mount: " << r.out;
    EXPECT_FALSE(has(".pool")) << "the pool is mounted at a hidden name: " << r.out;

    tooltest::Run text = tooltest::Kavisnap({"volumes"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The newline pins the end of the name, so a longer name that merely begins with this one does
    // not match.
    EXPECT_NE(text.out.find(vol().name() + "\n"), std::string::npos) << text.out;
}

// Counts belong to one initiator on one snapshot. Here backup goes 1, 2, then 1 after release and
// 0 after drop, while replica:nas2 stays at 1 throughout.
TEST_F(KavisnapDocumentsTest, HoldReleaseAndDropAnswerWithTheCountTheyLeave) {
    tooltest::Run created = tooltest::Kavisnap({"create", vol().name(), "--json"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string snap = Document(created)["snapshot"];

    tooltest::Run r = tooltest::Kavisnap({"hold", vol().name(), snap, "backup", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same hold again: only at 2 can a real count be told from an answer that says 1 for each
    // success.
    r = tooltest::Kavisnap({"hold", vol().name(), snap, "backup", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = Document(r);
    ASSERT_TRUE(doc.is_object()) << "one document: " << r.out;
    EXPECT_EQ(doc["snapshot"], snap);
    EXPECT_EQ(doc["initiator"], "backup");
    EXPECT_EQ(doc["count"], 2);

    // A second initiator starts at 1; a count over the whole snapshot would say 3 here.
    r = tooltest::Kavisnap({"hold", vol().name(), snap, "replica:nas2", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Document(r)["count"], 1) << r.out;

    r = tooltest::Kavisnap({"release", vol().name(), snap, "backup", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Document(r)["count"], 1) << r.out;

    r = tooltest::Kavisnap({"drop", vol().name(), snap, "backup", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Document(r)["count"], 0) << r.out;
    // The whole array is compared, so backup must be gone from the holders once its count is 0,
    // not listed with a zero.
    const json holds = Document(tooltest::Kavisnap({"holds", vol().name(), snap, "--json"}));
    EXPECT_EQ(holds["holders"], json::parse(R"([{"initiator": "replica:nas2", "count": 1}])"));

    // Without --json the commands stay silent on success.
    r = tooltest::Kavisnap({"hold", vol().name(), snap, "backup"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(KavisnapDocumentsTest, TheListCarriesTheSizeWhereItsCreatorRecordedOne) {
    tooltest::Run created = tooltest::Kavisnap({"create", vol().name(), "--json"});
    const std::string snap = Document(created)["snapshot"];
    tooltest::Run r = tooltest::Kavisnap({"list", vol().name(), "--json"});
    EXPECT_FALSE(Document(r)["snapshots"][0].contains("size")) << "none recorded: " << r.out;
    // The attribute takes each of these texts (status 0), so it is the list that must leave out
    // what is no size: a unit after the digits, a sign, a number past 64 bits (about 1.0e20
    // against 1.8e19). Each round overwrites the same key.
    for (const char *bad : {"12 KiB", "-5", "99999999999999999999", ""}) {
        ASSERT_EQ(tooltest::Kavisnap({"attr", "set", vol().name(), snap, "snap_size", bad}).status,
                  0);
        r = tooltest::Kavisnap({"list", vol().name(), "--json"});
        EXPECT_FALSE(Document(r)["snapshots"][0].contains("size")) << bad << ": " << r.out;
    }
    ASSERT_EQ(
        tooltest::Kavisnap({"attr", "set", vol().name(), snap, "snap_size", "123456789"}).status,
        0);
    r = tooltest::Kavisnap({"list", vol().name(), "--json"});
    // Compared as a JSON number: the string "123456789" would not be equal. It also shows that the
    // refused values before it leave nothing behind.
    EXPECT_EQ(Document(r)["snapshots"][0]["size"], 123456789) << r.out;
}

TEST_F(KavisnapDocumentsTest, AFailedHoldOrReleaseAnswersWithTheErrorObject) {
    // This test has created no snapshot yet, so the hold has nothing to land on. Status 1 is a
    // failed command, as against 2 for a usage error.
    tooltest::Run r =
        tooltest::Kavisnap({"hold", vol().name(), "GMT-2020.01.01-00.00.00", "backup", "--json"});
    EXPECT_EQ(r.status, 1);
    json doc = Document(r);
    ASSERT_TRUE(doc.contains("error")) << r.out;
    EXPECT_EQ(doc["error"]["command"], "hold");
    EXPECT_FALSE(doc.contains("holders")) << "one document, the error: " << r.out;

    tooltest::Run created = tooltest::Kavisnap({"create", vol().name(), "--json"});
    const std::string snap = Document(created)["snapshot"];
    // The snapshot exists this time, so what fails is the release of a hold that this initiator
    // never placed.
    r = tooltest::Kavisnap({"release", vol().name(), snap, "nobody-holds", "--json"});
    EXPECT_EQ(r.status, 1);
    doc = Document(r);
    ASSERT_TRUE(doc.contains("error")) << r.out;
    EXPECT_EQ(doc["error"]["command"], "release");
}

}  // namespace
