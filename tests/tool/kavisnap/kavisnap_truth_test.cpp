// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap tells what happened: each failure's own reason, once on standard error and in the
// JSON error document; usage errors with status 2 in every command family; values escaped on
// a terminal and raw elsewhere; nothing done twice or silently chosen; the dry run of a
// deletion; the words beside the event codes; cut descriptions; completion of names; the
// prune's summary; the inventory as JSON; the version of every part.
#include <kavisnappolicy.h>
#include <kavitest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;
using tooltest::Kavisnap;

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". Tests that want a string said once compare this number with 1.
size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The messages of kavisnap on standard error: its lines that begin "kavisnap: ".
size_t Messages(const std::string &err) { return Count("\n" + err, "\nkavisnap: "); }

// Fixture of the tests below. Each works on the volume that vol() returns, and Create() puts
// snapshots on it through the tool itself rather than through a library call.
class KavisnapTruthTest : public kavitest::SandboxTest {
  protected:
    // Runs "create" on the fixture's volume with the extra options after the volume name, and
    // returns the new snapshot's name. A failure is recorded with EXPECT because ASSERT needs a
    // function returning void; the test then goes on with whatever was printed.
    std::string Create(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"create", vol().name()};
        args.insert(args.end(), extra.begin(), extra.end());
        tooltest::Run r = Kavisnap(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Two calls in a row, as in "a = Create(), b = Create()", could otherwise fall in the same
        // second and ask for the same name.
        sleep(1);  // names are seconds
        // The name is the first line of the output. Without a line break find() gives npos and the
        // whole output is returned, so an empty output gives an empty name.
        return r.out.substr(0, r.out.find('\n'));
    }
};

// A refusal: its status, its reason said once on standard error, the same reason as the JSON
// error document's message, and none of the general texts that hid it.
void ExpectRefusal(const char *name, std::vector<std::string> args, int status,
                   const std::string &says) {
    // Puts the row's name into each failure message below, since all rows of a table fail at the
    // same source lines.
    SCOPED_TRACE(name);
    tooltest::Run text = Kavisnap(args);
    EXPECT_EQ(text.status, status) << text.err;
    EXPECT_TRUE(Has(text.err, says)) << text.err;
    EXPECT_EQ(Messages(text.err), 1u) << text.err;
    for (const char *vague : {"metadata file cannot be reached", "delete-lock file cannot be",
                              "a name is one path component (not empty", "system log"})
        EXPECT_FALSE(Has(text.err, vague)) << text.err;
    // The same command runs a second time, now for JSON. This works only because a refused command
    // changes nothing, so the second run meets the same state. args is a by-value copy, so the
    // caller's row keeps its words.
    args.push_back("--json");
    tooltest::Run j = Kavisnap(args);
    EXPECT_EQ(j.status, status) << j.err;
    EXPECT_EQ(Messages(j.err), 1u) << j.err;
    // With exceptions turned off, output that is not JSON gives a discarded value. It is no
    // object, so the next check reports it with the raw text instead of the test ending in a parse
    // exception.
    json doc = json::parse(j.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << j.out;
    ASSERT_TRUE(doc["error"]["message"].is_string()) << j.out;
    EXPECT_TRUE(Has(doc["error"]["message"].get<std::string>(), says)) << j.out;
    // The message in the document must stand in full in the standard error of the same run, so the
    // two channels cannot give different reasons.
    EXPECT_TRUE(Has(j.err, doc["error"]["message"].get<std::string>())) << j.err;
}

// Every row is a fault in the command line itself, hence status 2, where a well-formed command
// that fails gives 1. The --hide row shows that the option counts as hide=true: set beside
// hide=false it is a conflict, and neither value wins.
TEST_F(KavisnapTruthTest, UsageErrorsExitTwoInEveryFamilyWithTheJsonDocument) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // The field "says" needs to be only a part of the message. It is looked for in the text output
    // and in the JSON message alike.
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    } rows[] = {
        {"ssh host as an option",
         {"replicate", v, "--to", "x", "--ssh", "-oProxyCommand=x"},
         "may not begin with '-'"},
        {"relative ssh config",
         {"replicate", v, "--to", "x", "--ssh", "h", "--ssh-config", "f"},
         "an absolute path is needed, not 'f'"},
        {"relative remote tool",
         {"replicate", v, "--to", "x", "--ssh", "h", "--remote-kavisnap", "bin/kavisnap"},
         "an absolute path is needed"},
        {"replicate without --to", {"replicate", v}, "--to is required"},
        {"--hide against hide=false",
         {"create", v, "--hide", "--set", "hide=false"},
         "'hide' is given twice with different values ('true' and 'false')"},
        {"--desc against desc=",
         {"create", v, "--desc", "a", "--set", "desc=b"},
         "'desc' is given twice"},
        {"one key twice", {"create", v, "--set", "k=1", "--set", "k=2"}, "'k' is given twice"},
        {"--set without =", {"create", v, "--set", "novalue"}, "--set takes KEY=VALUE"},
        {"policy without =", {"policy", v, "keep-last"}, "expected KEY=VALUE"},
        {"policy --clear alone", {"policy", v, "--clear"}, "--clear needs the KEYs"},
        {"prune --now", {"prune", v, "--now", "yesterday"}, "--now takes"},
        {"unknown command", {"frobnicate"}, "unknown command 'frobnicate'"},
    };
    for (const Row &row : rows) ExpectRefusal(row.name, row.args, 2, row.says);
    // Nothing was created by the refused creations.
    EXPECT_EQ(json::parse(Kavisnap({"list", v, "--json"}).out)["snapshots"].size(), 0u);
}

// These commands are well formed but name something missing or not allowed, so they end with
// status 1. A line break in a value is shown as a backslash and an n, which keeps the refusal on
// one line.
TEST_F(KavisnapTruthTest, FailuresNameTheArgumentOrFileAtFault) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // A real snapshot for the hold and attr rows, so that the argument at fault is the initiator
    // or the value and not an unknown snapshot name.
    const std::string a = Create();
    // The three lengths lie around the limit of 235 bytes: 250 is well over it, 236 is the first
    // length refused and 235 the last one accepted.
    kavitest::Volume longName(std::string(250, 'v'));
    kavitest::Volume justTooLong(std::string(236, 'w'));
    kavitest::Volume longest(std::string(235, 'x'));
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    } rows[] = {
        {"list of a missing volume",
         {"list", "nosuchvol"},
         "volume 'nosuchvol' does not exist: nothing is at /nosuchvol (is the volume mounted"},
        {"create on a missing volume",
         {"create", "nosuchvol"},
         "volume 'nosuchvol' does not exist"},
        {"replicate to a missing volume",
         {"replicate", v, "--to", "nosuch"},
         "volume 'nosuch' does not exist"},
        {"initiator with =",
         {"hold", v, a, "bad=init"},
         "invalid initiator 'bad=init': it holds '='"},
        {"initiator with [", {"hold", v, a, "[x"}, "invalid initiator '[x': it begins with '['"},
        {"description with a line break",
         {"attr", "set", v, a, "desc", "a\nb"},
         "invalid value 'a\\nb': it holds a line break"},
        {"created description with a line break",
         {"create", v, "--desc", "a\nb"},
         "invalid description 'a\\nb': it holds a line break"},
        {"250-byte volume name",
         {"create", longName.name()},
         "the volume name is 250 bytes long, at most 235 are possible"},
        {"236-byte volume name", {"list", justTooLong.name()}, "at most 235 are possible"},
    };
    for (const Row &row : rows) ExpectRefusal(row.name, row.args, 1, row.says);
    // The longest name that works, works everywhere a name is used.
    tooltest::Run made = Kavisnap({"create", longest.name()});
    // The steps below need the snapshot's name, which is cut from this output, so a failed
    // creation ends the test here.
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string snap = made.out.substr(0, made.out.find('\n'));
    EXPECT_EQ(Kavisnap({"hold", longest.name(), snap, "svc"}).status, 0);
    // The release has to come before the deletion, because a snapshot with a delete lock is not
    // deleted.
    EXPECT_EQ(Kavisnap({"release", longest.name(), snap, "svc"}).status, 0);
    EXPECT_EQ(Kavisnap({"delete", longest.name(), snap}).status, 0);

    // A metadata file replaced by a link is named as such (and never followed).
    const std::string copy = "/tmp/meta-copy";
    // The link will point to a faithful copy of the metadata. Its content is therefore good, and a
    // refusal can only come from the link itself.
    kavitest::WriteFile(copy, kavitest::ReadFile(vol().metaPath()));
    // symlink() fails with EEXIST while something is at the path, so the real file must go first.
    ASSERT_EQ(unlink(vol().metaPath().c_str()), 0);
    ASSERT_EQ(symlink(copy.c_str(), vol().metaPath().c_str()), 0);
    // One command that reads the whole volume and one that reads a single snapshot's attributes.
    // Only the first element spells out its type, which is enough to fix the type of the list.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list", v}, {"attr", "list", v, a}})
        ExpectRefusal(
            args[0].c_str(), args, 1,
            "metadata file " + vol().metaPath() + " is a symbolic link, which is never followed");
}

TEST_F(KavisnapTruthTest, ValuesAreEscapedOnATerminalAndRawElsewhere) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // The literal is split because a hex escape takes every hex digit that follows: "\x07b" would
    // be the single character 0x7b and not BEL followed by b. The text is the terminal sequence
    // that sets a window title.
    const std::string title =
        "a\x1b]0;pwned\x07"
        "b";
    const std::string a = Create({"--desc", title});
    // The key holds an escape character and the value the bytes C2 9B, the UTF-8 form of the
    // control character U+009B. This covers keys as well as values, and controls above ASCII as
    // well as below.
    ASSERT_EQ(Kavisnap({"attr", "set", v, a, "note\x1b[2J",
                        "x\xc2\x9b"
                        "y"})
                  .status,
              0);

    tooltest::Run get = tooltest::KavisnapOnTerminal({"attr", "get", v, a, "desc"});
    ASSERT_EQ(get.status, 0) << get.err;
    // Each control byte comes out as four printable characters: backslash, x and two hex digits.
    // The printable rest, "]0;pwned" and "b", is unchanged.
    EXPECT_EQ(get.out, "a\\x1b]0;pwned\\x07b\n");
    tooltest::Run list = tooltest::KavisnapOnTerminal({"attr", "list", v, a});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(Has(list.out, "desc=a\\x1b]0;pwned\\x07b\n")) << list.out;
    EXPECT_TRUE(Has(list.out, "note\\x1b[2J=x\\xc2\\x9by\n")) << list.out;
    // The escaped forms found above do not rule out a raw copy elsewhere in the output, so the raw
    // bytes are searched for separately.
    EXPECT_FALSE(Has(list.out, "\x1b")) << list.out;
    EXPECT_FALSE(Has(list.out, "\xc2\x9b")) << list.out;
    tooltest::Run table = tooltest::KavisnapOnTerminal({"list", v});
    EXPECT_FALSE(Has(table.out, "\x1b")) << table.out;

    // A record's name with control bytes (written by hand) reaches the terminal escaped too.
    const std::string odd = "GMT-2030.01.01-00.00.00\x1b[2J";
    kavitest::WriteFile(vol().metaPath(),
                        kavitest::ReadFile(vol().metaPath()) + "[" + odd + "]\nhide=false\n");
    EXPECT_EQ(tooltest::KavisnapOnTerminal({"latest", v}).out, "GMT-2030.01.01-00.00.00\\x1b[2J\n");
    // The same command away from a terminal gives the name byte for byte, so a script can pass it
    // on to another command.
    EXPECT_EQ(Kavisnap({"latest", v}).out, odd + "\n");

    // Into a file or a pipe: the bytes themselves.
    EXPECT_EQ(Kavisnap({"attr", "get", v, a, "desc"}).out, title + "\n");
    EXPECT_TRUE(Has(Kavisnap({"attr", "list", v, a}).out, "desc=" + title + "\n"));

    // A snapshot without a record is refused by list as by get.
    for (const char *verb : {"get", "list"}) {
        std::vector<std::string> args{"attr", verb, v, "GMT-1999.01.01-00.00.00"};
        // "attr get" needs a key after the snapshot and "attr list" takes none. Without the key
        // the command would be incomplete, and the refusal would not be about the missing record.
        if (std::string(verb) == "get") args.push_back("desc");
        ExpectRefusal(verb, args, 1,
                      "no such snapshot record: no snapshot 'GMT-1999.01.01-00.00.00'");
    }
}

TEST_F(KavisnapTruthTest, ADeletionNamesEachSnapshotOnceAndADryRunDeletesNothing) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // The declarators run from left to right, so a is the oldest and c the newest. The pause in
    // Create() makes this line take at least three seconds.
    const std::string a = Create(), b = Create(), c = Create();
    ASSERT_EQ(Kavisnap({"hold", v, b, "backup"}).status, 0);

    // Four arguments, three outcomes: a can go, b is held, the 1999 name does not exist, and the
    // second a is dropped. Two of the three could not be deleted, hence status 1. The lines keep
    // the order of the arguments.
    tooltest::Run dry = Kavisnap({"delete", v, a, b, "GMT-1999.01.01-00.00.00", a, "--dry-run"});
    EXPECT_EQ(dry.status, 1) << dry.err;
    const std::string lines = a + ": would be deleted\n" + b +
                              ": would not be deleted: snapshot is delete-locked "
                              "(ERR_SNAPSHOT_LOCKED 0xF400), held by backup (1)\n"
                              "GMT-1999.01.01-00.00.00: would not be deleted: snapshot not found "
                              "(ERR_SNAPSHOT_NOT_FOUND 0xA100)\n";
    // The outcome lines, then one line of what the deletion would free.
    ASSERT_EQ(dry.out.substr(0, lines.size()), lines) << dry.out;
    // The check of the outcome lines has to be an ASSERT: if the output were shorter than they
    // are, this substr() would throw.
    const std::string freed = dry.out.substr(lines.size());
    // rfind() with position 0 can match only at the start, so this asks whether the text begins
    // with "would free".
    EXPECT_EQ(freed.rfind("would free", 0), 0u) << dry.out;
    EXPECT_EQ(Count(freed, "\n"), 1u) << dry.out;
    // The whole of standard error is compared: the repeated name is the only thing said there,
    // while the refusals stand with the outcomes on standard output.
    EXPECT_EQ(dry.err, "kavisnap: delete: " + a + " is named more than once; it is deleted once\n");
    json j = json::parse(Kavisnap({"delete", v, a, b, "--dry-run", "--json"}).out);
    EXPECT_EQ(j["dry_run"], true);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["results"][0]["would_delete"], true);
    // "deleted" stays false in a dry run even where "would_delete" is true, so a reader of
    // "deleted" alone is not misled.
    EXPECT_EQ(j["results"][0]["deleted"], false);
    EXPECT_EQ(j["results"][1]["would_delete"], false);
    EXPECT_EQ(j["results"][1]["holders"][0]["initiator"], "backup");
    EXPECT_TRUE(j["would_free"].contains("bytes")) << j.dump();
    EXPECT_EQ(Kavisnap({"delete", v, c, "--dry-run"}).status, 0);
    // Checked after all three dry runs, and for each snapshot, whether its deletion was foretold
    // as possible or not.
    for (const std::string &s : {a, b, c}) EXPECT_TRUE(kavitest::Exists(vol().snapPath(s))) << s;

    // Emptied so that the count below sees only what the coming deletion logs, not events from
    // earlier steps that may name the same snapshot.
    kavitest::WriteFile("/var/log/kavievent.log", "");
    tooltest::Run del = Kavisnap({"delete", v, a, a, c});
    // A repeated name is remarked on but is no failure. If a were deleted twice, the second try
    // would find no snapshot.
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, a + ": deleted\n" + c + ": deleted\n");
    EXPECT_EQ(del.err, "kavisnap: delete: " + a + " is named more than once; it is deleted once\n");
    EXPECT_EQ(Count(kavitest::ReadFile("/var/log/kavievent.log"), a), 1u);
    // b is still held, so this deletion is refused as well. The point is the form: one result for
    // two arguments, with the repeated name in a list of its own.
    json again = json::parse(Kavisnap({"delete", v, b, b, "--json"}).out);
    EXPECT_EQ(again["results"].size(), 1u);
    EXPECT_EQ(again["repeated"][0], b);
    // operator[] on a non-const document yields null for an absent key, so this holds whether
    // "note" is missing or null.
    EXPECT_TRUE(again["results"][0]["note"].is_null());
}

TEST_F(KavisnapTruthTest, ToolAndLibraryAgreeAndNothingIsChosenSilently) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // Deleting "hide" shows the subvolume: an absent hide means shown, and check agrees.
    const std::string hidden = Create({"--hide"});
    // Shows that the volume is consistent before the attribute goes, so a complaint from the later
    // check could only come from its deletion.
    ASSERT_EQ(Kavisnap({"check", v}).status, 0);
    tooltest::Run del = Kavisnap({"attr", "delete", v, hidden, "hide"});
    EXPECT_EQ(del.status, 0) << del.err;
    // The key is really gone and not set to false: reading it now fails with status 1.
    EXPECT_EQ(Kavisnap({"attr", "get", v, hidden, "hide"}).status, 1);
    tooltest::Run check = Kavisnap({"check", v});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, v + ": consistent\n");

    // release and drop by an initiator that holds nothing fail alike.
    for (const char *verb : {"release", "drop"})
        ExpectRefusal(verb, {verb, v, hidden, "nobody-holds"}, 1,
                      "'nobody-holds' holds no delete lock on " + hidden);
    // The counterpart to the refusals above: for an initiator that does hold a lock, the same drop
    // succeeds.
    ASSERT_EQ(Kavisnap({"hold", v, hidden, "svc"}).status, 0);
    EXPECT_EQ(Kavisnap({"drop", v, hidden, "svc"}).status, 0);

    // --version names the tool and every library it runs with.
    const std::string version = Kavisnap({"--version"}).out;
    EXPECT_EQ(version.rfind(std::string("kavisnap ") + KAVISnapPolicyVersion() + "\n", 0), 0u)
        << version;
    // Each library must be on a line of its own, with the same version as the tool and, after "
    // (", a path that begins with '/'.
    for (const char *lib : {"libkavivolumesnapshot ", "libkavisnappolicy ", "libkavicore ",
                            "libkavistoragecore ", "libkavisdk "})
        EXPECT_TRUE(Has(version, std::string("\n") + lib + KAVISnapPolicyVersion() + " (/"))
            << lib << "\n"
            << version;
}

// Another local user (nobody) gets a refusal that names root, and the held snapshot, its
// record and its lock stay as they were, through the new paths as through the old.
TEST_F(KavisnapTruthTest, ANobodyCanNeitherDropNorDeleteAHeldSnapshot) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    const std::string a = Create({"--hide"});
    ASSERT_EQ(Kavisnap({"hold", v, a, "svc"}).status, 0);
    // Read after the hold, so the copy holds the state that the refused commands must leave
    // untouched.
    const std::string meta = kavitest::ReadFile(vol().metaPath());
    // The rows include a deletion with a repeated name and a dry run, so neither the removal of
    // repeats nor the mere preview gets round the need for root.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"drop", v, a, "svc"},
                                                 {"release", v, a, "svc"},
                                                 {"delete", v, a, a},
                                                 {"delete", v, a, "--dry-run"},
                                                 {"attr", "delete", v, a, "hide"}}) {
        tooltest::Run r = Kavisnap(args, {"", true});
        EXPECT_EQ(r.status, 1) << args[0] << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.err, "needs root")) << args[0] << "\n" << r.out << r.err;
    }
    // Comparing the whole file also covers the "hide" attribute that the last row tried to delete.
    EXPECT_EQ(kavitest::ReadFile(vol().metaPath()), meta);
    EXPECT_TRUE(kavitest::Exists(vol().snapPath(a)));
    // The count is still 1, so neither drop nor release took the lock away.
    EXPECT_EQ(Kavisnap({"holds", v, a}).out, "INITIATOR  COUNT\nsvc        1\n");
    EXPECT_EQ(Kavisnap({"check", v}).out, v + ": consistent\n");
}

TEST_F(KavisnapTruthTest, EventsInWordsAndDescriptionsCutInTheTable) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // 63 bytes but 62 columns, as the character in the middle takes three bytes and two columns. A
    // cut that counted bytes would end at another place.
    const std::string longDesc = std::string(30, 'x') + "\xe6\x97\xa5" + std::string(30, 'y');
    const std::string a = Create({"--desc", longDesc});
    // Emptied after the creation, so that the refused deletion is the first event and events[0]
    // below is sure to be it.
    kavitest::WriteFile("/var/log/kavievent.log", "");
    ASSERT_EQ(Kavisnap({"hold", v, a, "svc"}).status, 0);
    // Meant to fail, since svc holds the snapshot; this produces the "snapshot not deleted" event.
    // The drop that follows lets the later deletion succeed and log the second event.
    Kavisnap({"delete", v, a});
    ASSERT_EQ(Kavisnap({"drop", v, a, "svc"}).status, 0);
    // The table is read before the snapshot is deleted for good, while its row is still there.
    tooltest::Run table = Kavisnap({"list", v});
    // 40 columns: 30 x, the wide character (2), 5 y, "...".
    EXPECT_TRUE(Has(table.out, std::string(30, 'x') + "\xe6\x97\xa5" + "yyyyy...  ")) << table.out;
    EXPECT_FALSE(Has(table.out, longDesc)) << table.out;
    EXPECT_TRUE(Has(Kavisnap({"list", v, "--wide"}).out, longDesc + "  "));
    EXPECT_EQ(json::parse(Kavisnap({"list", v, "--json"}).out)["snapshots"][0]["desc"], longDesc);

    Kavisnap({"delete", v, a});
    tooltest::Run events = Kavisnap({"events"});
    EXPECT_TRUE(Has(events.out, "  3 error  0x13C80002 snapshot not deleted  " + a)) << events.out;
    // The words are padded to the longer of the two: "snapshot deleted" has 16 characters and
    // "snapshot not deleted" 20, so six spaces follow here and two in the line above.
    EXPECT_TRUE(Has(events.out, "  1 info   0x13C80001 snapshot deleted      " + a)) << events.out;
    json j = json::parse(Kavisnap({"events", "--json"}).out);
    // The level is a string in JSON, not a number, and the events come oldest first.
    EXPECT_EQ(j["events"][0]["level"], "3");
    EXPECT_EQ(j["events"][0]["level_name"], "error");
    EXPECT_EQ(j["events"][0]["event_name"], "snapshot not deleted");
    EXPECT_EQ(j["events"][1]["event_name"], "snapshot deleted");
}

TEST_F(KavisnapTruthTest, CompletionOfVolumeAndSnapshotNames) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    const std::string a = Create(), b = Create();
    // A volume on tmpfs, which completion must leave out even when its full name is typed.
    kavitest::Volume plain(kavitest::UniqueVolumeName(), kavitest::VolumeKind::Tmpfs);
    // cword counts from 0 with "kavisnap" as word 0, so in "kavisnap list kavi" the word being
    // completed is number 2. The expected text is all offers joined by spaces, and "" means that
    // nothing is offered.
    struct Row {
        std::string words;
        int cword;
        std::string expect;
    } rows[] = {
        {"kavisnap list " + v.substr(0, 4), 2, v},
        {"kavisnap list " + plain.name(), 2, ""},  // not btrfs: no volume
        {"kavisnap attr get " + v + " GMT", 4, a + " " + b},
        {"kavisnap delete " + v + " " + a + " GMT", 4, a + " " + b},
        {"kavisnap hold " + v + " " + a + " sv", 4, ""},  // an initiator: nothing to offer
        {"kavisnap replicate " + v + " --to " + v.substr(0, 4), 4, v},
        {"kavisnap send " + v + " " + b + " --parent GMT", 5, a + " " + b},
        {"kavisnap create --desc " + v.substr(0, 4), 3, ""},
        {"kavisnap at", 1, "attr"},
        {"kavisnap delete " + v + " --d", 3, "--dry-run --defer"},
        {"kavisnap delete " + v + " --dr", 3, "--dry-run"},
    };
    for (const Row &row : rows) {
        // Does by hand what bash does on a Tab: it loads the completion, fills COMP_WORDS and
        // COMP_CWORD, calls the function and prints COMPREPLY. The words go in unquoted, so the
        // shell splits them at the spaces.
        const std::string script = std::string("source ") + KAVISNAP_COMPLETION + "; COMP_WORDS=(" +
                                   row.words + "); COMP_CWORD=" + std::to_string(row.cword) +
                                   "; _kavisnap; echo -n \"${COMPREPLY[*]}\"";
        tooltest::Run r = tooltest::Exec("/bin/bash", {"-c", script});
        EXPECT_EQ(r.out, row.expect) << row.words << "\n" << r.err;
    }
}

TEST_F(KavisnapTruthTest, PruneEndsWithASummary) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    // With keep-last=1 and three snapshots marked "timeline", only the newest, c, may stay, which
    // gives the 1 kept and 2 deleted expected below.
    ASSERT_EQ(Kavisnap({"policy", v, "keep-last=1"}).status, 0);
    const std::string a = Create({"--set", "cleanup=timeline"});
    const std::string b = Create({"--set", "cleanup=timeline"});
    const std::string c = Create({"--set", "cleanup=timeline"});
    tooltest::Run dry = Kavisnap({"prune", v, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(Has(dry.out, "\n" + v + ": 1 kept, 2 would be deleted, 0 refused\n")) << dry.out;
    // The JSON summary uses the key "deleted" in a dry run too, where the text says "would be
    // deleted".
    json plan = json::parse(Kavisnap({"prune", v, "--dry-run", "--json"}).out);
    EXPECT_EQ(plan["summary"], json({{"kept", 1}, {"deleted", 2}, {"refused", 0}}));
    // Two deletions are again reported after two dry runs, so those runs removed nothing.
    tooltest::Run run = Kavisnap({"prune", v});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "\n" + v + ": 1 kept, 2 deleted, 0 refused\n")) << run.out;
    EXPECT_FALSE(kavitest::Exists(vol().snapPath(a)));
    EXPECT_TRUE(kavitest::Exists(vol().snapPath(c)));
}

TEST_F(KavisnapTruthTest, TheInventoryAsJson) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    const std::string a = Create();
    kavitest::Volume target(kavitest::UniqueVolumeName());
    // Fills the inventory: the one snapshot of the source arrives on the target, so exactly one
    // entry is expected.
    tooltest::Run sent = Kavisnap({"replicate", v, "--to", target.name()});
    ASSERT_EQ(sent.status, 0) << sent.err;
    tooltest::Run text = Kavisnap({"receive", target.name(), "--inventory"});
    tooltest::Run inv = Kavisnap({"receive", target.name(), "--inventory", "--json"});
    ASSERT_EQ(inv.status, 0) << inv.err;
    json doc = json::parse(inv.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << inv.out;
    EXPECT_EQ(doc["format_version"], 1);
    ASSERT_EQ(doc["received"].size(), 1u) << inv.out;
    EXPECT_EQ(doc["received"][0]["snapshot"], a);
    // The text form is one line for each received snapshot, its UUID, a space and its name. It is
    // built here from the JSON entry, so both forms must agree.
    EXPECT_EQ(text.out, doc["received"][0]["received_uuid"].get<std::string>() + " " + a + "\n");
    ExpectRefusal("inventory of a missing volume", {"receive", "nosuchvol", "--inventory"}, 1,
                  "volume 'nosuchvol' does not exist");
}

}  // namespace
