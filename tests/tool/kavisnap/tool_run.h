/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Running kavisnap (or any program) from the tool's tests without a shell, so arguments may
// hold any bytes: standard input from a string, standard output and error captured apart,
// optionally as the unprivileged user nobody.
#ifndef KAVI_TOOL_RUN_H
#define KAVI_TOOL_RUN_H

#include <string>
#include <vector>

namespace tooltest {

struct Run {
    int status = -1;  // exit status; -1 killed or not started
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;
    bool asNobody = false;
};

// Runs program (an absolute path) with args; waits for it.
Run Exec(const std::string &program, const std::vector<std::string> &args,
         const RunOptions &options = {});
// kavisnap with args.
Run Kavisnap(const std::vector<std::string> &args, const RunOptions &options = {});
// kavisnap with args, its standard output a terminal (a pseudo-terminal of its own; the
// sandbox's devpts is mounted when missing): out holds what the terminal received.
Run KavisnapOnTerminal(const std::vector<std::string> &args);
// Starts kavisnap with args without waiting; its pid.
int StartKavisnap(const std::vector<std::string> &args);

// The JSON document `text` read by python3's json module: "" when it does not parse, else
// "parsed", or "found" when some string in it (key or value) gives back exactly `bytes`
// under the \udcXX rule (python's surrogateescape).
std::string PythonJson(const std::string &text, const std::string &bytes);

}  // namespace tooltest

#endif  // KAVI_TOOL_RUN_H
