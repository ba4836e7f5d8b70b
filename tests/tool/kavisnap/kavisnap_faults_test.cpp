// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap as a new user meets it: refusals said plainly (the limit, silent successes,
// forged information keys, invalid names, root needed), whole attribute values, tables by
// display width, holders named, --help and --version, JSON errors, the bash completion, and
// `check --repair` after a deletion killed while its removal command ran.
#include <kavisnappolicy.h>
#include <kavitest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;
using tooltest::Kavisnap;

// Each test drives the tool as a separate process and judges it by exit status, standard output
// and standard error, mostly through this substring search. The fixture creates a snapshot on the
// sandbox volume and hands back its name, which the test passes to later commands. What links one
// command to the next is what lies on disk: the volume, the configuration file, the event log and,
// in the last test, a replaced btrfs command. The order of steps inside a test therefore matters.
bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class KavisnapFaultsTest : public kavitest::SandboxTest {
  protected:
    // Appends the extra arguments after the volume name and returns the first line of standard
    // output without its newline. A failed creation is recorded but does not stop the test,
    // because EXPECT is used here: ASSERT cannot be used in a function that returns a value.
    std::string Create(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"create", vol().name()};
        args.insert(args.end(), extra.begin(), extra.end());
        tooltest::Run r = Kavisnap(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Two creations within one second would ask for the same name. Waiting after the creation,
        // not before it, also protects a test that next runs `create` itself.
        sleep(1);  // names are seconds
        return r.out.substr(0, r.out.find('\n'));
    }
};

TEST_F(KavisnapFaultsTest, RefusalsAreSaidPlainly) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    const std::string a = Create();
    // This volume exists but lies on tmpfs, which keeps the "not on btrfs" refusal apart from the
    // one for a missing volume.
    kavitest::Volume plain(kavitest::UniqueVolumeName(), kavitest::VolumeKind::Tmpfs);
    const std::string longValue(10000, 'x');
    // The rows use the names of a real volume and a real snapshot, so each command fails for the
    // reason its row gives and not for a missing target. Status 1 marks a well-formed command that
    // was refused, status 2 a command line that was wrong in itself: `events -n 0` gives 2,
    // `create ../etc` gives 1.
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *says;  // on standard error
    } rows[] = {
        {"list of a missing volume",
         {"list", "nosuchvolume"},
         1,
         "volume 'nosuchvolume' does not exist: nothing is at /nosuchvolume"},
        {"list of a volume not on btrfs", {"list", plain.name()}, 1, "is not on btrfs"},
        {"latest of a missing volume", {"latest", "nosuchvolume"}, 1, "does not exist"},
        {"hold of a missing snapshot",
         {"hold", v, "GMT-1999.01.01-00.00.00", "svc"},
         1,
         "no snapshot 'GMT-1999.01.01-00.00.00'"},
        {"release by a non-holder", {"release", v, a, "svc"}, 1, "'svc' holds no delete lock on "},
        {"holds of a missing snapshot",
         {"holds", v, "GMT-1999.01.01-00.00.00"},
         1,
         "no snapshot 'GMT-1999.01.01-00.00.00'"},
        {"hide maybe", {"attr", "set", v, a, "hide", "maybe"}, 1, "hide takes true or false"},
        {"create --set hide=maybe",
         {"create", v, "--set", "hide=maybe"},
         1,
         "hide takes true or false"},
        {"forged subvol_id", {"attr", "set", v, a, "subvol_id", "1"}, 1, "--force"},
        {"forged subvol_uuid", {"create", v, "--set", "subvol_uuid=x"}, 1, "--force"},
        {"forged subvol_generation", {"attr", "set", v, a, "subvol_generation", "9"}, 1, "--force"},
        {"invalid volume name",
         {"create", "../etc"},
         1,
         "invalid volume name '../etc': it holds '/'"},
        {"invalid snapshot name",
         {"attr", "get", v, "..", "desc"},
         1,
         "invalid snapshot name '..': it is '..'"},
        {"events -n 0", {"events", "-n", "0"}, 2, "from 1 to 1000000, not '0'"},
        {"events -n word", {"events", "-n", "many"}, 2, "from 1 to 1000000"},
        {"unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {"unknown attr command", {"attr", "frob", v}, 2, "unknown command 'attr frob'"},
        {"dry run without repair", {"check", v, "--dry-run"}, 2, "--repair"},
    };
    for (const Row &row : rows) {
        tooltest::Run r = Kavisnap(row.args);
        EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, row.says)) << row.name << "\n" << r.err;
        // No refusal may fall back on wording about a failed system call, even when the expected
        // text is there as well.
        EXPECT_FALSE(Has(r.err, "system call")) << row.name;
    }
    // The refused writes changed nothing; --force sets an information key on purpose.
    EXPECT_EQ(Kavisnap({"attr", "get", v, a, "hide"}).out, "false\n");
    // This is the same key and value that a row above saw refused, so the flag alone makes the
    // difference.
    EXPECT_EQ(Kavisnap({"attr", "set", v, a, "subvol_id", "1", "--force"}).status, 0);
    EXPECT_EQ(Kavisnap({"attr", "get", v, a, "subvol_id"}).out, "1\n");

    // A value longer than any first buffer is read whole.
    ASSERT_EQ(Kavisnap({"attr", "set", v, a, "big", longValue}).status, 0);
    // Text output adds one newline to the value, 10001 bytes in all here. The JSON value below
    // must match without it.
    EXPECT_EQ(Kavisnap({"attr", "get", v, a, "big"}).out, longValue + "\n");
    EXPECT_EQ(json::parse(Kavisnap({"attr", "get", v, a, "big", "--json"}).out)["value"],
              longValue);
}

TEST_F(KavisnapFaultsTest, TheLimitIsNamedWithCountAndMaximum) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // The maximum is written before the first creation. That visible snapshot then fills the
    // volume, one of one, and the next visible one is refused while a hidden one still passes.
    kavitest::WriteFile("/etc.defaults/kaviinfo.conf", "max_snapshots_per_volume=\"1\"\n");
    Create();
    tooltest::Run r = Kavisnap({"create", v});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "the snapshot limit is reached: volume " + v +
                               " holds 1 snapshot and the maximum is 1"))
        << r.err;
    EXPECT_FALSE(Has(r.err, "ERR_")) << r.err;               // no unrelated earlier code
    EXPECT_EQ(Kavisnap({"create", v, "--hide"}).status, 0);  // hidden: not refused

    // Zero, a word and a negative number must all end in the same state, with no visible snapshot
    // allowed. None of them may be taken as "no limit" or replaced by a default without a word.
    for (const char *value : {"0", "none", "-5"}) {
        kavitest::WriteFile("/etc.defaults/kaviinfo.conf",
                            std::string("max_snapshots_per_volume=") + value + "\n");
        tooltest::Run c = Kavisnap({"create", v});
        EXPECT_EQ(c.status, 1) << value;
        EXPECT_TRUE(Has(c.err, "every snapshot that is not hidden is refused")) << value << c.err;
        tooltest::Run l = Kavisnap({"limit"});
        // Reporting such a limit is still a success. The warning goes to standard error, which
        // leaves standard output parseable under --json.
        EXPECT_EQ(l.status, 0);
        EXPECT_TRUE(Has(l.err, "every snapshot that is not hidden is refused")) << value << l.err;
        EXPECT_EQ(json::parse(Kavisnap({"limit", "--json"}).out)["refuses_every_visible"], true);
    }
}

TEST_F(KavisnapFaultsTest, RootIsNamedWhenPermissionIsMissing) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // The snapshot is made with the normal rights of the test, so `hold` and `attr set` have a
    // real target and can fail only for lack of permission.
    const std::string a = Create();
    // The first element spells out its type because none can be deduced from a nested braced list.
    // The other two take theirs from it.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"create", v},
                                                 {"hold", v, a, "svc"},
                                                 {"attr", "set", v, a, "k", "x"}}) {
        tooltest::Run r = Kavisnap(args, {"", true});
        EXPECT_EQ(r.status, 1) << args[0] << r.err;
        EXPECT_TRUE(Has(r.err, "needs root")) << args[0] << "\n" << r.err;
    }
}

TEST_F(KavisnapFaultsTest, HelpVersionAndJsonErrors) {
    KAVI_REQUIRE_SANDBOX();
    // A reverse search limited to position 0 can match only at the start, so this is a prefix test
    // and more lines may follow the version.
    EXPECT_EQ(Kavisnap({"--version"})
                  .out.rfind(std::string("kavisnap ") + KAVISnapPolicyVersion() + "\n", 0),
              0u);
    const std::vector<std::vector<std::string>> commands = {
        {"create"},      {"list"},           {"latest"},       {"delete"}, {"attr", "get"},
        {"attr", "set"}, {"attr", "delete"}, {"attr", "list"}, {"hold"},   {"release"},
        {"drop"},        {"holds"},          {"events"},       {"check"},  {"limit"}};
    // Each command is copied, so that adding --help leaves the table as it is.
    for (std::vector<std::string> args : commands) {
        args.push_back("--help");
        tooltest::Run r = Kavisnap(args);
        EXPECT_EQ(r.status, 0) << args[0];
        // Each positional line ("  NAME TEXT REQUIRED   what it is") carries a description.
        const size_t at = r.out.find("Positionals:");
        if (at == std::string::npos) continue;
        // The block runs from its heading to the first blank line. Without a blank line the count
        // is far too large, and substr cuts it at the end of the text.
        std::string block = r.out.substr(at, r.out.find("\n\n", at) - at);
        size_t pos = block.find('\n');
        // `pos` stands on the newline before the line to be read, so the first step skips the
        // heading. On a last line without a newline `end` is npos, substr takes the rest, and the
        // loop stops.
        while (pos != std::string::npos && pos + 1 < block.size()) {
            size_t end = block.find('\n', pos + 1);
            std::string line = block.substr(pos + 1, end - pos - 1);
            // Three or more leading blanks mark the continuation of a wrapped description, which
            // has no name to check. A bare "  VOLUME TEXT REQUIRED" is 22 characters with nothing
            // after the last word, so it would fail both conditions.
            if (!line.empty() && line.rfind("   ", 0) != 0) {
                EXPECT_TRUE(Has(line, "REQUIRED ") && line.size() > 30) << args[0] << ": " << line;
            }
            pos = end;
        }
    }
    // A failure under --json: the error document on standard output, the message on standard
    // error, a nonzero status; usage errors too.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list", "nosuchvolume", "--json"},
          {"events", "-n", "0", "--json"}}) {
        tooltest::Run r = Kavisnap(args);
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.err.empty());
        // Exceptions are off, so bad output gives a discarded value. The assertion below must stop
        // the test on it, since indexing such a value would throw and hide the output.
        json doc = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_TRUE(doc["error"]["message"].is_string()) << r.out;
        EXPECT_TRUE(doc["error"]["code"]["name"].is_string()) << r.out;
        EXPECT_TRUE(doc["error"]["code"]["number"].is_number()) << r.out;
        EXPECT_EQ(doc["format_version"], 1);
    }
}

TEST_F(KavisnapFaultsTest, TablesByDisplayWidthWithHoldersAndShortPrograms) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    const std::string a = Create({"--desc", "\xe6\x97\xa5\xe6\x9c\xac"});  // two wide characters
    const std::string b = Create({"--desc", "a\x1b[31mb"});
    const std::string program = "/usr/lib/appliance/services/backup/bin/backup-daemon";
    ASSERT_EQ(Kavisnap({"attr", "set", v, a, "take-by", program}).status, 0);
    // The repeated name is deliberate: two holds by one holder are counted together, which gives
    // "backup (2)" in the table below.
    for (const char *who : {"backup", "backup", "replica:nas2"})
        ASSERT_EQ(Kavisnap({"hold", v, a, who}).status, 0);
    // This name contains the comma and blank that separate holders in the table, so it has to
    // appear in quotes there.
    ASSERT_EQ(Kavisnap({"hold", v, b, "odd, name"}).status, 0);
    // The literal is split because the digit 2 would otherwise be read as part of the hex escape.
    // The two bytes before it are well-formed UTF-8, so checking the encoding alone would let this
    // control character through to the terminal.
    ASSERT_EQ(Kavisnap({"attr", "set", v, b, "take-by",
                        "x\xc2\x9b"
                        "2Jy"})
                  .status,
              0);  // C1 CSI

    tooltest::Run list = Kavisnap({"list", v});
    ASSERT_EQ(list.status, 0);
    // DESCRIPTION is 11 columns wide: the wide text takes 4 of them, 7 + 2 of padding follow.
    EXPECT_TRUE(
        Has(list.out, "\xe6\x97\xa5\xe6\x9c\xac" + std::string(9, ' ') + ".../backup-daemon"))
        << list.out;
    EXPECT_TRUE(Has(list.out, "a\\x1b[31mb")) << list.out;  // escaped, not sent to the terminal
    EXPECT_FALSE(Has(list.out, "\x1b")) << list.out;
    EXPECT_TRUE(Has(list.out, "x\\xc2\\x9b2Jy")) << list.out;
    EXPECT_FALSE(Has(list.out, "\xc2\x9b")) << list.out;
    EXPECT_TRUE(Has(list.out, "backup (2), replica:nas2 (1)")) << list.out;
    EXPECT_TRUE(Has(list.out, "'odd, name' (1)")) << list.out;
    // The table shortens the program to its last path component, while JSON keeps the whole path.
    // Index 0 is the older snapshot.
    EXPECT_EQ(json::parse(Kavisnap({"list", v, "--json"}).out)["snapshots"][0]["take_by"], program);

    // The refusal is reported per snapshot on standard output. It also leaves the error event that
    // the event table is checked for below, so this deletion has to come first.
    tooltest::Run del = Kavisnap({"delete", v, a});
    EXPECT_EQ(del.status, 1);
    EXPECT_TRUE(Has(del.out, a + ": not deleted: snapshot is delete-locked (ERR_SNAPSHOT_LOCKED "
                                 "0xF400), held by backup (2), replica:nas2 (1)"))
        << del.out;
    // The snapshot is still there after the first refusal, so the same deletion can be repeated
    // for its JSON form.
    json refused = json::parse(Kavisnap({"delete", v, a, "--json"}).out);
    EXPECT_EQ(refused["results"][0]["code"]["name"], "ERR_SNAPSHOT_LOCKED");
    EXPECT_EQ(refused["results"][0]["holders"][0]["count"], 2);

    tooltest::Run events = Kavisnap({"events"});
    EXPECT_EQ(events.out.rfind("TIME (UTC)", 0), 0u) << events.out;
    const std::string header = events.out.substr(0, events.out.find('\n'));
    EXPECT_TRUE(Has(header, "  LEVEL ") && Has(header, "  EVENT ")) << events.out;
    EXPECT_TRUE(Has(events.out, "3 error  0x13C80002 snapshot not deleted")) << events.out;
    // Times in JSON are RFC 3339 in UTC.
    std::string t = json::parse(Kavisnap({"list", v, "--json"}).out)["snapshots"][0]["time"];
    // As in 1970-01-01T00:00:00Z: ten characters of date, the T at index 10, eight of time and the
    // Z make 20. A fraction of a second or a numeric offset would change the length.
    EXPECT_EQ(t.size(), 20u);
    EXPECT_EQ(t.back(), 'Z');
    EXPECT_EQ(t[10], 'T');
}

TEST_F(KavisnapFaultsTest, BashCompletionFromTheCommandTree) {
    KAVI_REQUIRE_SANDBOX();
    ASSERT_TRUE(kavitest::Exists(KAVISNAP_COMPLETION));
    struct Row {
        const char *words;
        // Index of the word being completed, with the program name as word 0: in "kavisnap attr s"
        // the word "s" has index 2.
        int cword;
        const char *expect;
    } rows[] = {
        {"kavisnap at", 1, "attr"},
        {"kavisnap attr s", 2, "set"},
        {"kavisnap check vol --r", 3, "--repair"},
        {"kavisnap attr set --f", 3, "--force"},
    };
    for (const Row &row : rows) {
        // Sets the variables bash would set, calls the completion function directly and prints the
        // candidates joined by blanks. A second candidate would show up after a blank and fail the
        // exact comparison.
        const std::string script = std::string("source ") + KAVISNAP_COMPLETION + "; COMP_WORDS=(" +
                                   row.words + "); COMP_CWORD=" + std::to_string(row.cword) +
                                   "; _kavisnap; echo -n \"${COMPREPLY[*]}\"";
        tooltest::Run r = tooltest::Exec("/bin/bash", {"-c", script});
        EXPECT_EQ(r.out, row.expect) << row.words << "\n" << r.err;
    }
}

// The man page renders without a warning and describes every command the parser knows.
TEST_F(KavisnapFaultsTest, TheManPageCoversEveryCommand) {
    KAVI_REQUIRE_SANDBOX();
    // -z suppresses the formatted page and -ww turns on all warnings, so anything left on standard
    // error is a complaint about the source.
    tooltest::Run groff =
        tooltest::Exec("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", KAVISNAP_MAN});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    const std::string page = kavitest::ReadFile(KAVISNAP_MAN);
    const std::string help = Kavisnap({"--help"}).out;
    size_t at = help.find("Subcommands:");
    // Without this stop a missing heading would leave `pos` at npos, the loop would not run, and
    // the test would pass without checking a single command.
    ASSERT_NE(at, std::string::npos) << help;
    size_t pos = help.find('\n', at);
    while (pos != std::string::npos && pos + 1 < help.size()) {
        const size_t end = help.find('\n', pos + 1);
        const std::string line = help.substr(pos + 1, end - pos - 1);
        const size_t start = line.find_first_not_of(' ');
        // The position moves on before the blank-line test. Moved after it, the `continue` would
        // read the same line forever.
        pos = end;
        if (start == std::string::npos) continue;
        const std::string command = line.substr(start, line.find(' ', start) - start);
        // A command appears in the page source either alone in bold or in bold with more words
        // after it, as a command with its own verbs may.
        EXPECT_TRUE(Has(page, "\\fB" + command + "\\fR") || Has(page, "\\fB" + command + " "))
            << command;
    }
    for (const char *section : {"JSON OUTPUT", "EVENT LOG", "DELETE LOCKS", "SEE ALSO"})
        EXPECT_TRUE(Has(page, std::string(".SH ") + section)) << section;
    EXPECT_TRUE(Has(page, "end at reboot") || Has(page, "ends at reboot"));
}

// A deletion killed while its removal command runs leaves the subvolume without its record
// (the rewrite came first): check finds it, --repair adopts it, and an ordinary deletion
// then removes it.
TEST_F(KavisnapFaultsTest, ADeletionKilledDuringRemovalIsAdoptedThenDeleted) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    const std::string a = Create();
    kavitest::WriteFile("/sbin/btrfs", "#!/bin/sh\necho $$ > /tmp/btrfs.pid\nexec sleep 60\n",
                        0755);
    const int pid = tooltest::StartKavisnap({"delete", v, a});
    // Waits at most 500 times 10 ms, about five seconds, for the removal command to start.
    for (int i = 0; i < 500 && kavitest::ReadFile("/tmp/btrfs.pid").empty(); ++i) usleep(10000);
    const std::string blocker = kavitest::ReadFile("/tmp/btrfs.pid");
    ASSERT_FALSE(blocker.empty()) << "the removal command never ran";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    kill(std::stoi(blocker), SIGKILL);
    unlink("/tmp/btrfs.pid");
    unlink("/sbin/btrfs");
    // The real command must be back before the final deletion, which needs it to remove the
    // subvolume.
    ASSERT_EQ(symlink("/usr/bin/btrfs", "/sbin/btrfs"), 0);

    tooltest::Run check = Kavisnap({"check", v});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "subvolume without record: " + a + "\n");
    // An audit says what a repair would do, never that it was done.
    json audited = json::parse(Kavisnap({"check", v, "--json"}).out);
    EXPECT_EQ(audited["findings"][0]["action"], "would adopt");
    EXPECT_EQ(audited["findings"][0]["done"], false);
    // The dry run exits with 1 because the finding still stands. That the next run finds the same
    // subvolume shows that neither the audit nor the dry run changed anything.
    tooltest::Run dry = Kavisnap({"check", v, "--repair", "--dry-run"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.out, "subvolume without record: " + a + " -> would adopt\n");
    tooltest::Run repair = Kavisnap({"check", v, "--repair"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_EQ(repair.out, "subvolume without record: " + a + " -> adopted\n");
    EXPECT_TRUE(kavitest::Log().Contains("kavisnap-audit: volume " + v + ": snapshot " + a +
                                         ": subvolume_without_record: adopted"))
        << kavitest::Log().Dump();
    EXPECT_EQ(Kavisnap({"attr", "get", v, a, "adopted"}).out, "true\n");
    EXPECT_EQ(Kavisnap({"check", v}).out, v + ": consistent\n");

    tooltest::Run del = Kavisnap({"delete", v, a});
    EXPECT_EQ(del.status, 0) << del.out << del.err;
    EXPECT_FALSE(kavitest::Exists(vol().snapPath(a)));
    json after = json::parse(Kavisnap({"check", v, "--json"}).out);
    EXPECT_EQ(after["ok"], true);
    EXPECT_EQ(after["findings"].size(), 0u);
}

}  // namespace
