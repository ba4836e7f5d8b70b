// SPDX-License-Identifier: LGPL-2.1-or-later
// Usage errors are said one way at every depth of the command tree: the parser's (no command,
// an unknown one, a missing argument, a value a check refuses, options that need or exclude
// each other) and the commands' own (create's --set, policy's --clear, prune's --now,
// replicate's --from, hold's -- without a COMMAND). With --json anywhere among the tool's
// words, before the command or after any word of it, each gives the JSON error document on
// standard output, its message once on standard error, and exit status 2; without it the same
// message on standard error and nothing on standard output.
#include <kavitest.h>

#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;
using tooltest::Kavisnap;

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The messages of kavisnap on standard error: its lines that begin "kavisnap: ".
size_t Messages(const std::string &err) {
    size_t n = 0;
    const std::string text = "\n" + err;
    for (size_t at = text.find("\nkavisnap: "); at != std::string::npos;
         at = text.find("\nkavisnap: ", at + 1))
        ++n;
    return n;
}

class KavisnapUsageTest : public kavitest::SandboxTest {};

// The words of a command line in groups that stay together (an option with its value);
// --json may stand before, between or after them. A group "--" and every group after it are
// words --json does not go among (hold's COMMAND).
using Words = std::vector<std::vector<std::string>>;

std::vector<std::string> LineWith(const Words &words, size_t jsonAt) {
    std::vector<std::string> line;
    for (size_t i = 0; i <= words.size(); ++i) {
        if (i == jsonAt) line.push_back("--json");
        if (i < words.size()) line.insert(line.end(), words[i].begin(), words[i].end());
    }
    return line;
}

// The places --json may stand: every gap before the first "--" group.
size_t JsonPlaces(const Words &words) {
    size_t n = 0;
    while (n < words.size() && words[n] != std::vector<std::string>{"--"}) ++n;
    return n + 1;
}

std::string Shown(const std::vector<std::string> &line) {
    std::string out;
    for (const std::string &w : line) out += (out.empty() ? "" : " ") + w;
    return out;
}

TEST_F(KavisnapUsageTest, EveryUsageErrorAtEveryDepthGivesTheJsonDocumentWhereverJsonStands) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    const std::string snap = "GMT-2026.12.26-00.00.00";
    struct Row {
        const char *name;
        Words words;
        const char *says;      // in the message, text and JSON alike
        const char *jsonSays;  // where --json changes the error itself ("" when it does not)
    } rows[] = {
        // The parser, at the top.
        {"no command", {}, "A subcommand is required", ""},
        {"unknown command", {{"frobnicate"}}, "unknown command 'frobnicate'", ""},
        // One level down.
        {"missing VOLUME", {{"create"}}, "VOLUME is required", ""},
        {"a value a check refuses",
         {{"events"}, {"-n", "0"}},
         "COUNT is the number of entries",
         ""},
        {"an option that needs another",
         {{"check"}, {v}, {"--dry-run"}},
         "--dry-run requires --repair",
         ""},
        {"options that exclude each other",
         {{"delete"}, {v}, {snap}, {"--defer"}, {"--dry-run"}},
         "excludes",
         ""},
        {"a host that ssh would read as an option",
         {{"replicate"}, {v}, {"--to", "x"}, {"--ssh=-oProxyCommand=x"}},
         "may not begin with '-'",
         ""},
        // Two levels down.
        {"attr without verb", {{"attr"}}, "A subcommand is required", ""},
        {"unknown attr verb", {{"attr"}, {"frob"}}, "unknown command 'attr frob'", ""},
        {"attr get without SNAPSHOT", {{"attr"}, {"get"}, {v}}, "SNAPSHOT is required", ""},
        {"attr get with a word too many",
         {{"attr"}, {"get"}, {v}, {snap}, {"k"}, {"extra"}},
         "not expected: extra",
         ""},
        // The commands' own checks, after the parse.
        {"create --set without =",
         {{"create"}, {v}, {"--set", "novalue"}},
         "--set takes KEY=VALUE",
         ""},
        {"create with one key twice",
         {{"create"}, {v}, {"--set", "k=1"}, {"--set", "k=2"}},
         "'k' is given twice",
         ""},
        {"policy --clear alone", {{"policy"}, {v}, {"--clear"}}, "--clear needs the KEYs", ""},
        {"policy --clear --reset",
         {{"policy"}, {v}, {"--clear"}, {"--reset"}},
         "--clear and --reset exclude each other",
         ""},
        {"prune --now", {{"prune"}, {v}, {"--now", "yesterday"}}, "--now takes", ""},
        {"replicate without VOLUME",
         {{"replicate"}, {"--to", v}},
         "VOLUME or --from is required",
         ""},
        {"replicate --from without a colon",
         {{"replicate"}, {"--to", v}, {"--from", "host"}},
         "--from is [USER@]HOST:VOLUME",
         ""},
        {"hold -- without COMMAND",
         {{"hold"}, {v}, {snap}, {"svc"}, {"--"}},
         "-- needs the COMMAND to run",
         ""},
        // send writes a stream and has no --json: asked for one anywhere, it is refused.
        {"send without SNAPSHOT", {{"send"}, {v}}, "SNAPSHOT is required", "--json"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tooltest::Run text = Kavisnap(LineWith(row.words, row.words.size() + 1));
        EXPECT_EQ(text.status, 2) << text.err;
        EXPECT_EQ(text.out, "");
        EXPECT_TRUE(Has(text.err, row.says)) << text.err;
        EXPECT_EQ(Messages(text.err), 1u) << text.err;
        const std::string says = *row.jsonSays ? row.jsonSays : row.says;
        for (size_t at = 0; at < JsonPlaces(row.words); ++at) {
            const std::vector<std::string> line = LineWith(row.words, at);
            SCOPED_TRACE(Shown(line));
            tooltest::Run j = Kavisnap(line);
            EXPECT_EQ(j.status, 2) << j.err;
            EXPECT_EQ(Messages(j.err), 1u) << j.err;
            const json doc = json::parse(j.out, nullptr, false);
            ASSERT_TRUE(doc.is_object()) << j.out;
            EXPECT_EQ(doc["format_version"], 1) << j.out;
            ASSERT_TRUE(doc["error"]["message"].is_string()) << j.out;
            const std::string message = doc["error"]["message"];
            EXPECT_TRUE(Has(message, says)) << j.out;
            EXPECT_EQ(doc["error"]["code"]["name"], "ERR_BAD_ARGUMENT") << j.out;
            EXPECT_TRUE(doc["error"]["command"].is_string()) << j.out;
            EXPECT_TRUE(Has(j.err, message)) << j.err;
        }
    }
    // Nothing was created, held or changed by any of them.
    EXPECT_EQ(json::parse(Kavisnap({"list", v, "--json"}).out)["snapshots"].size(), 0u);
    EXPECT_EQ(json::parse(Kavisnap({"policy", v, "--json"}).out)["policy"].size(), 0u);
}

// --json before the command, or under attr, answers as --json after it: the same document, the
// same failure document.
TEST_F(KavisnapUsageTest, JsonBeforeTheCommandAnswersAsAfterIt) {
    KAVI_REQUIRE_SANDBOX();
    const std::string v = vol().name();
    tooltest::Run made = Kavisnap({"create", v, "--desc", "first"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string snap = made.out.substr(0, made.out.find('\n'));
    struct Row {
        std::vector<std::string> before, after;
        int status;
    } rows[] = {
        {{"--json", "list", v}, {"list", v, "--json"}, 0},
        {{"--json", "attr", "get", v, snap, "desc"}, {"attr", "get", v, snap, "desc", "--json"}, 0},
        {{"attr", "--json", "list", v, snap}, {"attr", "list", v, snap, "--json"}, 0},
        {{"--json", "holds", v, snap}, {"holds", v, snap, "--json"}, 0},
        {{"--json", "list", "nosuchvolume"}, {"list", "nosuchvolume", "--json"}, 1},
        {{"--json", "attr", "get", v, snap, "nokey"},
         {"attr", "get", v, snap, "nokey", "--json"},
         1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(Shown(row.before));
        tooltest::Run before = Kavisnap(row.before), after = Kavisnap(row.after);
        EXPECT_EQ(before.status, row.status) << before.err;
        EXPECT_EQ(after.status, row.status) << after.err;
        EXPECT_TRUE(json::parse(before.out, nullptr, false).is_object()) << before.out;
        EXPECT_EQ(before.out, after.out);
        EXPECT_EQ(before.err, after.err);
    }
}

}  // namespace
