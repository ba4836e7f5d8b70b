// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's pure parts, compiled in from their sources: which argument a refusal is about
// and the rule it breaks, the cut of a table cell to its columns, and the command line's words
// before the parser (hold's COMMAND, whether JSON is asked for). No root, no sandbox:
// `ctest -L unit` runs them anywhere in seconds.
#include <gtest/gtest.h>
#include <locale.h>

#include <string>
#include <vector>

#include "kavisnap.h"

namespace {

using kavi::tool::Argument;
using kavi::tool::AsksForJson;
using kavi::tool::CutToWidth;
using kavi::tool::DisplayWidth;
using kavi::tool::Request;
using kavi::tool::SplitHeldCommand;
using kavi::tool::WhatIsInvalid;

TEST(ArgumentFaults, TheFirstArgumentThatBreaksARuleIsNamedWithTheRule) {
    struct Row {
        Request request;
        const char *says;  // "" for none
    };
    // What the lock commands (hold, release, drop) and the attr commands hand on.
    auto lock = [](std::string vol, std::string snap, std::string initiator) {
        return Request{"hold",
                       false,
                       vol,
                       {{"snapshot name", snap, Argument::kSnapshotName},
                        {"initiator", initiator, Argument::kKey}},
                       {}};
    };
    auto attr = [](std::string vol, std::string snap, std::string key, std::string value) {
        return Request{"attr set",
                       false,
                       vol,
                       {{"snapshot name", snap, Argument::kSnapshotName},
                        {"attribute key", key, Argument::kKey},
                        {"value", value, Argument::kValue}},
                       {}};
    };
    auto volume = [](std::string vol) { return Request{"list", false, vol, {}, {}}; };
    const std::string snap = "GMT-2026.12.26-00.00.00";
    const Row rows[] = {
        {lock("v", snap, "bad=init"), "invalid initiator 'bad=init': it holds '='"},
        {lock("v", snap, "#c"), "invalid initiator '#c': it begins with '#'"},
        {lock("v", snap, ""), "invalid initiator '': it is empty"},
        {lock("a/b", snap, "svc"), "invalid volume name 'a/b': it holds '/'"},
        {volume(".."), "invalid volume name '..': it is '..'"},
        {volume(std::string(256, 'v')), "it is 256 bytes long"},
        {attr("v", "a]b", "k", ""), "invalid snapshot name 'a]b': it holds ']'"},
        {attr("v", snap, "k", "a\nb"), "invalid value 'a\\nb': it holds a line break"},
        {attr("v", snap, "k", "a\rb"), "it holds a carriage return"},
        {attr("v", snap, "[k", "x"), "invalid attribute key '[k'"},
        {volume("v"), ""},  // a volume alone, and a good one
        {lock("v", snap, "svc"), ""},
        {attr("v", snap, "k", "x"), ""},
    };
    for (const Row &row : rows) {
        const std::string said = WhatIsInvalid(row.request);
        if (*row.says == '\0') {
            EXPECT_EQ(said, "") << row.request.what;
        } else {
            EXPECT_NE(said.find(row.says), std::string::npos) << row.request.what << ": " << said;
        }
    }
    Request create{"create", false, "v", {{"description", "two\nlines", Argument::kValue}}, {}};
    EXPECT_NE(WhatIsInvalid(create).find("invalid description"), std::string::npos);
    create.arguments[0].text = "";
    create.sets = {"ok=1", "k;=x\ny"};
    EXPECT_NE(WhatIsInvalid(create).find("invalid value of k;: it holds a line break"),
              std::string::npos);
}

TEST(TableCells, ACutCellFitsItsColumnsAndBeginsTheText) {
    setlocale(LC_CTYPE, "C.UTF-8");
    const std::string wide = "\xe6\x97\xa5";  // two columns
    struct Row {
        std::string text;
        size_t columns;
        std::string expect;
    } rows[] = {
        {"short", 40, "short"},
        {std::string(40, 'x'), 40, std::string(40, 'x')},
        {std::string(41, 'x'), 40, std::string(37, 'x') + "..."},
        {std::string(36, 'x') + wide + "yyy", 40, std::string(36, 'x') + "..."},  // no half
        {std::string(35, 'x') + wide + "yyyy", 40, std::string(35, 'x') + wide + "..."},
        {"abcdef", 2, "..."},
    };
    for (const Row &row : rows) {
        const std::string cut = CutToWidth(row.text, row.columns);
        EXPECT_EQ(cut, row.expect) << row.text;
        if (row.columns >= 3) {
            EXPECT_LE(DisplayWidth(cut), row.columns) << row.text;
        }
    }
}

TEST(CommandLineWords, HoldsCommandIsTakenOffAndOnlyTheToolsWordsAskForJson) {
    struct Row {
        std::vector<std::string> line;
        bool ok;                           // false: "--" without a COMMAND
        size_t wordsLeft;                  // argc after the split
        std::vector<std::string> command;  // what hold runs
        bool json;                         // the tool's words ask for JSON
    } rows[] = {
        {{"kavisnap", "hold", "v", "s", "i", "--", "rsync", "-a", "x"},
         true,
         5,
         {"rsync", "-a", "x"},
         false},
        // Before all three positionals "--" only ends the options.
        {{"kavisnap", "hold", "v", "s", "--", "--odd"}, true, 6, {}, false},
        {{"kavisnap", "hold", "v", "s", "i", "--"}, false, 5, {}, false},
        {{"kavisnap", "hold", "v", "s", "i", "--json", "--"}, false, 6, {}, true},
        // The command word after the tool's options; the COMMAND's --json is its own.
        {{"kavisnap", "--json", "hold", "v", "s", "i", "--", "cmd", "--json"},
         true,
         6,
         {"cmd", "--json"},
         true},
        {{"kavisnap", "hold", "v", "s", "i", "--", "cmd", "--json"},
         true,
         5,
         {"cmd", "--json"},
         false},
        // An option's value is no positional.
        {{"kavisnap", "hold", "--while", "5", "v", "s", "i", "--", "cmd"}, true, 7, {"cmd"}, false},
        {{"kavisnap", "hold", "--boot-grace", "0", "v", "s", "--", "x"}, true, 8, {}, false},
        // Other commands keep every word.
        {{"kavisnap", "list", "v", "--", "--json"}, true, 5, {}, true},
        {{"kavisnap", "create", "v", "--desc=--json"}, true, 4, {}, false},
        {{"kavisnap"}, true, 1, {}, false},
    };
    for (Row &row : rows) {
        std::vector<char *> argv;
        for (std::string &w : row.line) argv.push_back(w.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(row.line.size());
        std::vector<std::string> command;
        const std::string shown = row.line.size() > 1 ? row.line[1] + "..." : "(none)";
        EXPECT_EQ(SplitHeldCommand(&argc, argv.data(), &command), row.ok) << shown;
        EXPECT_EQ(static_cast<size_t>(argc), row.wordsLeft) << shown;
        EXPECT_EQ(command, row.command) << shown;
        EXPECT_EQ(AsksForJson(argc, argv.data()), row.json) << shown;
    }
}

}  // namespace
