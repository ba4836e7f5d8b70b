// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's pure parts, compiled in from their sources: which argument a refusal is about
// and the rule it breaks, and the cut of a table cell to its columns. No root, no sandbox:
// `ctest -L unit` runs them anywhere in seconds.
#include <gtest/gtest.h>
#include <locale.h>

#include <string>

#include "kavisnap.h"

namespace {

using kavi::tool::Argument;
using kavi::tool::CutToWidth;
using kavi::tool::DisplayWidth;
using kavi::tool::Request;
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

}  // namespace
