// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the command line's words before the parser sees them: the COMMAND that hold runs
// (its words are never the tool's options) and whether the line asks for JSON, which every
// usage error honours. Pure: it reads the words and nothing else.
#include <string.h>

#include "kavisnap.h"

namespace kavi::tool {

bool SplitHeldCommand(int *argc, char **argv, std::vector<std::string> *command) {
    // The command word is the first that is no option (kavisnap --json hold ...).
    int at = 1;
    while (at < *argc && argv[at][0] == '-') ++at;
    if (at >= *argc || strcmp(argv[at], "hold") != 0) return true;
    // A "--" before all three positionals (hold VOL SNAP -- --odd-initiator) only ends the
    // options, as everywhere.
    for (int i = at + 1, positionals = 0; i < *argc; ++i) {
        const bool valued = strcmp(argv[i], "--while") == 0 || strcmp(argv[i], "--boot-grace") == 0;
        if (valued) ++i;
        if (valued || (argv[i][0] == '-' && strcmp(argv[i], "--") != 0)) continue;
        if (strcmp(argv[i], "--") != 0) {
            ++positionals;
            continue;
        }
        if (positionals < 3) return true;
        command->assign(argv + i + 1, argv + *argc);
        *argc = i;
        return !command->empty();
    }
    return true;
}

bool AsksForJson(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--json") == 0) return true;
    return false;
}

}  // namespace kavi::tool
