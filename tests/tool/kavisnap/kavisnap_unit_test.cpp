// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's pure parts, compiled in from their sources: which argument a refusal is about
// and the rule it breaks, and the cut of a table cell to its columns. No root, no sandbox:
// `ctest -L unit` runs them anywhere in seconds.
#include <gtest/gtest.h>
#include <locale.h>

#include <string>

#include "kavisnap.h"

namespace {

using kavi::tool::CutToWidth;
using kavi::tool::DisplayWidth;
using kavi::tool::Options;
using kavi::tool::WhatIsInvalid;

TEST(ArgumentFaults, TheFirstArgumentThatBreaksARuleIsNamedWithTheRule) {
    struct Row {
        const char *command;
        Options o;
        const char *says;  // "" for none
    };
    auto opts = [](std::string vol, std::string snap, std::string initiator, std::string key,
                   std::string value) {
        Options o;
        o.volume = vol;
        o.snapshot = snap;
        o.initiator = initiator;
        o.key = key;
        o.value = value;
        return o;
    };
    const std::string snap = "GMT-2026.12.26-00.00.00";
    const Row rows[] = {
        {"hold", opts("v", snap, "bad=init", "", ""), "invalid initiator 'bad=init': it holds '='"},
        {"drop", opts("v", snap, "#c", "", ""), "invalid initiator '#c': it begins with '#'"},
        {"release", opts("v", snap, "", "", ""), "invalid initiator '': it is empty"},
        {"hold", opts("a/b", snap, "svc", "", ""), "invalid volume name 'a/b': it holds '/'"},
        {"list", opts("..", "", "", "", ""), "invalid volume name '..': it is '..'"},
        {"list", opts(std::string(256, 'v'), "", "", "", ""), "it is 256 bytes long"},
        {"attr get", opts("v", "a]b", "", "k", ""), "invalid snapshot name 'a]b': it holds ']'"},
        {"attr set", opts("v", snap, "", "k", "a\nb"),
         "invalid value 'a\\nb': it holds a line break"},
        {"attr set", opts("v", snap, "", "k", "a\rb"), "it holds a carriage return"},
        {"attr set", opts("v", snap, "", "[k", "x"), "invalid attribute key '[k'"},
        {"list", opts("v", "", "", "", ""), ""},  // a list takes no snapshot or key
        {"hold", opts("v", snap, "svc", "", ""), ""},
        {"attr set", opts("v", snap, "", "k", "x"), ""},
    };
    for (const Row &row : rows) {
        const std::string said = WhatIsInvalid(row.o, row.command);
        if (*row.says == '\0') {
            EXPECT_EQ(said, "") << row.command;
        } else {
            EXPECT_NE(said.find(row.says), std::string::npos) << row.command << ": " << said;
        }
    }
    Options create;
    create.volume = "v";
    create.desc = "two\nlines";
    EXPECT_NE(WhatIsInvalid(create, "create").find("invalid description"), std::string::npos);
    create.desc = "";
    create.sets = {"ok=1", "k;=x\ny"};
    EXPECT_NE(WhatIsInvalid(create, "create").find("invalid value of k;: it holds a line break"),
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
