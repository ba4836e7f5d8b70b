// SPDX-License-Identifier: LGPL-2.1-or-later
// The command-line tool as administrators and scripts use it: text and JSON output, exit
// statuses (0 done, 1 failed, 2 usage) and error codes shown by name and value.
#include <kavitest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The tests build shell command lines around the sandbox volume and carry snapshot names from one
// command's output into the next. Two runners serve them: one folds standard error into the text,
// the other asks for JSON and demands status 0. A command expected to fail under --json is
// therefore run through the shell directly. Some tests also edit the volume's record file or add a
// subvolume behind the tool's back, to see whether it notices.
struct ToolRun {
    int status;
    std::string out;
};

// Runs kavisnap with the arguments (a shell word list); stderr is folded into out.
ToolRun Kavisnap(const std::string &args) {
    ToolRun r;
    // The arguments reach the shell unquoted, so quotes inside them group words, as in --desc
    // 'first one'.
    r.status = kavitest::Shell(std::string(KAVISNAP_PATH) + " " + args + " 2>&1", &r.out);
    return r;
}

json KavisnapJson(const std::string &args) {
    std::string out;
    // Standard error is left out, so a warning cannot spoil the document. Output that does not
    // parse becomes a discarded value instead of an exception.
    int status = kavitest::Shell(std::string(KAVISNAP_PATH) + " " + args + " --json", &out);
    EXPECT_EQ(status, 0) << args << "\n" << out;
    return json::parse(out, nullptr, false);
}

class KavisnapTest : public kavitest::SandboxTest {
  protected:
    // Trailing newlines are removed so that the name can be put into further command lines.
    // Standard error is part of this output, so a warning printed by `create` would end up in the
    // returned name.
    std::string Create(const std::string &extra = "") {
        ToolRun r = Kavisnap("create " + vol().name() + " " + extra);
        EXPECT_EQ(r.status, 0) << r.out;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
};

TEST_F(KavisnapTest, CreateListDescribeHoldAndDeleteWithJson) {
    std::string a = Create("--desc 'first one' --set retention=7d");
    // Names have a resolution of one second, and the next creation needs a different one.
    sleep(1);
    json created = KavisnapJson("create " + vol().name() + " --hide");
    std::string b = created["snapshot"];
    ASSERT_NE(a, b);

    json list = KavisnapJson("list " + vol().name());
    ASSERT_EQ(list["snapshots"].size(), 2u);
    EXPECT_EQ(list["snapshots"][0]["name"], a);
    EXPECT_EQ(list["snapshots"][0]["desc"], "first one");
    EXPECT_EQ(list["snapshots"][0]["hidden"], false);
    EXPECT_EQ(list["snapshots"][1]["hidden"], true);
    EXPECT_TRUE(list["snapshots"][0]["time"].is_string());

    // A hidden snapshot counts as the latest too.
    EXPECT_EQ(KavisnapJson("latest " + vol().name())["snapshot"], b);
    EXPECT_EQ(KavisnapJson("attr get " + vol().name() + " " + a + " retention")["value"], "7d");
    // `lock` reads true although no hold has been taken yet, so it does not tell whether the
    // snapshot has a holder.
    EXPECT_EQ(KavisnapJson("attr list " + vol().name() + " " + a)["attributes"]["lock"], "true");

    ASSERT_EQ(Kavisnap("hold " + vol().name() + " " + a + " backup").status, 0);
    ASSERT_EQ(Kavisnap("hold " + vol().name() + " " + a + " backup").status, 0);
    json holds = KavisnapJson("holds " + vol().name() + " " + a);
    ASSERT_EQ(holds["holders"].size(), 1u);
    EXPECT_EQ(holds["holders"][0]["initiator"], "backup");
    EXPECT_EQ(holds["holders"][0]["count"], 2);

    // One locked and one free snapshot in the same command: the refusal of the first does not keep
    // the second from being deleted, but the whole command still exits with 1.
    ToolRun del = Kavisnap("delete " + vol().name() + " " + a + " " + b);
    EXPECT_EQ(del.status, 1) << del.out;
    EXPECT_NE(
        del.out.find(a + ": not deleted: snapshot is delete-locked (ERR_SNAPSHOT_LOCKED 0xF400)"),
        std::string::npos)
        << del.out;
    EXPECT_NE(del.out.find(b + ": deleted"), std::string::npos) << del.out;

    // One drop clears both holds of this initiator, otherwise the deletion below would still be
    // refused.
    ASSERT_EQ(Kavisnap("drop " + vol().name() + " " + a + " backup").status, 0);
    std::string out;
    // Here --json stands before the volume, while the helper puts it last; both places must work.
    ASSERT_EQ(kavitest::Shell(
                  std::string(KAVISNAP_PATH) + " delete --json " + vol().name() + " " + a, &out),
              0);
    json deleted = json::parse(out);
    EXPECT_EQ(deleted["ok"], true);
    EXPECT_EQ(deleted["results"][0]["deleted"], true);
    EXPECT_EQ(KavisnapJson("list " + vol().name())["snapshots"].size(), 0u);
}

TEST_F(KavisnapTest, TextOutput) {
    std::string a = Create("--desc nightly");
    ToolRun list = Kavisnap("list " + vol().name());
    ASSERT_EQ(list.status, 0);
    EXPECT_EQ(list.out.rfind("NAME", 0), 0u) << list.out;
    EXPECT_NE(list.out.find(a), std::string::npos);
    EXPECT_NE(list.out.find("nightly"), std::string::npos);
    ToolRun get = Kavisnap("attr get " + vol().name() + " " + a + " desc");
    EXPECT_EQ(get.out, "nightly\n");
    ToolRun attrs = Kavisnap("attr list " + vol().name() + " " + a);
    EXPECT_NE(attrs.out.find("hide=false\n"), std::string::npos) << attrs.out;
    EXPECT_EQ(Kavisnap("limit").out, "256\n");
    // Each run is a new process that reads the file again, so the new maximum shows at once. The
    // quotes around the value are not part of it.
    kavitest::WriteFile("/etc.defaults/kaviinfo.conf", "max_snapshots_per_volume=\"12\"\n");
    EXPECT_EQ(Kavisnap("limit").out, "12\n");
    EXPECT_EQ(KavisnapJson("limit")["max_snapshots_per_volume"], 12);
}

TEST_F(KavisnapTest, ExitStatuses) {
    std::string a = Create();
    kavitest::Volume plain(kavitest::UniqueVolumeName(), kavitest::VolumeKind::Tmpfs);
    // Status 2 is for command lines the parser rejects, status 1 for well-formed ones that fail:
    // `create` alone gives 2, `create` on the tmpfs volume gives 1.
    struct Row {
        const char *name;
        std::string args;
        int status;
        const char *says;  // in the output, "" for anything
    } rows[] = {
        {"no command", "", 2, "A subcommand is required"},
        {"unknown command", "frobnicate", 2, ""},
        {"attr without verb", "attr", 2, ""},
        {"create without volume", "create", 2, "VOLUME is required"},
        {"bad --set", "create " + vol().name() + " --set novalue", 2, "KEY=VALUE"},
        {"help", "create --help", 0, "Usage"},
        {"not btrfs", "create " + plain.name(), 1, "(ERR_FS_NOT_SUPPORTED 0xD900)"},
        {"missing key", "attr get " + vol().name() + " " + a + " nokey", 1, ""},
        {"missing snapshot", "delete " + vol().name() + " GMT-1999.01.01-00.00.00", 1,
         "(ERR_SNAPSHOT_NOT_FOUND 0xA100)"},
        {"bad hide", "attr set " + vol().name() + " " + a + " hide maybe", 1, ""},
        {"unsafe name", "create ../etc", 1, "(ERR_BAD_ARGUMENT 0x0D00)"},
        {"events", "events -n 2", 0, ""},
    };
    for (const Row &row : rows) {
        ToolRun r = Kavisnap(row.args);
        EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.out;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << row.name << "\n" << r.out;
    }
}

TEST_F(KavisnapTest, CheckReportsRecordsAndSubvolumesThatDisagree) {
    std::string a = Create();
    // The volume is consistent at first, so the findings below come from the two changes alone.
    EXPECT_EQ(Kavisnap("check " + vol().name()).status, 0);
    // A record without subvolume and a subvolume without record.
    std::string meta = kavitest::ReadFile(vol().metaPath());
    // The new section is added to the existing text. Writing it alone would drop the real
    // snapshot's record and cause a further finding.
    kavitest::WriteFile(vol().metaPath(), meta + "[GMT-2000.01.01-00.00.00]\nhide=false\n");
    // Made without the tool, so no record is written for it.
    kavitest::MakeSnapshotSubvolume(vol(), "GMT-2001.01.01-00.00.00");
    ToolRun r = Kavisnap("check " + vol().name());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("record without subvolume: GMT-2000.01.01-00.00.00"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("subvolume without record: GMT-2001.01.01-00.00.00"), std::string::npos)
        << r.out;
    std::string out;
    // The JSON helper would report a failure here, because a check with findings exits with 1.
    EXPECT_EQ(kavitest::Shell(std::string(KAVISNAP_PATH) + " check --json " + vol().name(), &out),
              1);
    json j = json::parse(out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["records_without_subvolume"][0], "GMT-2000.01.01-00.00.00");
}

TEST_F(KavisnapTest, EventsLatestHoldsAndHiddenAudit) {
    EXPECT_EQ(Kavisnap("latest " + vol().name()).out, "");  // no snapshot: nothing, status 0
    std::string a = Create();
    EXPECT_EQ(Kavisnap("latest " + vol().name()).out, a + "\n");
    ASSERT_EQ(Kavisnap("hold " + vol().name() + " " + a + " svc").status, 0);
    // INITIATOR is 9 columns wide and 2 of padding follow, so "svc" is filled with 8 blanks to
    // column 11.
    EXPECT_EQ(Kavisnap("holds " + vol().name() + " " + a).out, "INITIATOR  COUNT\nsvc        1\n");
    ASSERT_EQ(Kavisnap("release " + vol().name() + " " + a + " svc").status, 0);
    EXPECT_EQ(KavisnapJson("holds " + vol().name() + " " + a)["holders"].size(), 0u);

    ASSERT_EQ(Kavisnap("delete " + vol().name() + " " + a).status, 0);
    // The deletion just made is the newest event, so asking for one event returns it.
    json events = KavisnapJson("events -n 1");
    ASSERT_EQ(events["events"].size(), 1u);
    EXPECT_EQ(events["events"][0]["event"], "0x13C80001");
    EXPECT_EQ(events["events"][0]["snapshot"], a);
    EXPECT_EQ(events["events"][0]["volume"], vol().name());

    // A record that says hidden over a subvolume that is shown is reported.
    sleep(1);
    std::string b = Create();
    std::string meta = kavitest::ReadFile(vol().metaPath());
    // The search starts at the section of this snapshot, so a `hide` line of an earlier section is
    // not taken. If the section is missing, the inner npos makes the outer search fail as well,
    // and the assertion catches it.
    size_t at = meta.find("hide=false", meta.find("[" + b + "]"));
    ASSERT_NE(at, std::string::npos);
    // 10 is the length of "hide=false". Only the record changes; the subvolume itself stays shown,
    // and that is the disagreement the check must report.
    meta.replace(at, 10, "hide=true");
    kavitest::WriteFile(vol().metaPath(), meta);
    ToolRun r = Kavisnap("check " + vol().name());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("hidden state disagrees: " + b + " (hide=true, subvolume shown)"),
              std::string::npos)
        << r.out;
}

}  // namespace
