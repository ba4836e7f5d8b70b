// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap(1), the README and every command's --help describe the same tool: the options and
// arguments of each command's entry in the man page are those its --help lists, every default
// its --help names is the man page's too, and every option the README shows exists. The
// README's option check reads its blocks of commands. The help texts come from the parser itself,
// so a difference is a page out of date.
#include <kavitest.h>

#include <regex>
#include <set>
#include <sstream>

#include "tool_run.h"

namespace {

using tooltest::Kavisnap;

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::stringstream ss(s);
    for (std::string part; std::getline(ss, part, sep);) parts.push_back(part);
    return parts;
}

// The lines of one block of a --help ("Options:", "Positionals:", "Subcommands:").
std::vector<std::string> Block(const std::string &help, const std::string &title) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string &line : Lines(help)) {
        if (line == title) {
            in = true;
        } else if (in && (line.empty() || line[0] != ' ')) {
            break;
        } else if (in) {
            out.push_back(line);
        }
    }
    return out;
}

// Every command path, "create" ... "attr get".
std::vector<std::string> Commands(const std::string &prefix = "") {
    std::vector<std::string> args = Split(prefix, ' ');
    args.push_back("--help");
    if (prefix.empty()) args = {"--help"};
    std::vector<std::string> out;
    for (const std::string &line : Block(Kavisnap(args).out, "Subcommands:")) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        const std::string path = prefix.empty() ? name : prefix + " " + name;
        std::vector<std::string> below = Commands(path);
        if (below.empty()) out.push_back(path);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

struct HelpOption {
    std::vector<std::string> names;  // "-n", "--count"
    std::string help;                // its description
};

bool General(const std::string &name) {
    return name == "-h" || name == "--help" || name == "--help-all" || name == "--json";
}

std::vector<HelpOption> OptionsOf(const std::string &help) {
    std::vector<HelpOption> out;
    for (const std::string &line : Block(help, "Options:")) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] != '-') continue;
        const size_t end = line.find(' ', start);
        HelpOption o{Split(line.substr(start, end - start), ','), ""};
        if (General(o.names.front()) || General(o.names.back())) continue;
        const size_t text = line.find("  ", end);
        o.help = text == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', text));
        out.push_back(o);
    }
    return out;
}

std::vector<std::string> PositionalsOf(const std::string &help) {
    std::vector<std::string> out;
    for (const std::string &line : Block(help, "Positionals:")) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

// The man page as text: fonts dropped, escapes resolved.
std::string Plain(std::string s) {
    for (const char *font : {"\\fB", "\\fR", "\\fI", "\\fP"})
        for (size_t at; (at = s.find(font)) != std::string::npos;) s.erase(at, 3);
    for (size_t at; (at = s.find("\\-")) != std::string::npos;) s.erase(at, 1);
    for (size_t at; (at = s.find("\\e")) != std::string::npos;) s.replace(at, 2, "\\");
    return s;
}

// Whether the man page heading (plain) is the entry of command path: "create VOLUME ...",
// "hold|release|drop VOLUME ...", "attr get|set|delete|list VOLUME ...".
bool HeadingOf(const std::string &heading, const std::string &path) {
    std::istringstream words(heading);
    std::string first, second;
    words >> first >> second;
    for (const std::string &name : Split(first, '|'))
        if (name == path) return true;
    if (first == "attr")
        for (const std::string &verb : Split(second, '|'))
            if ("attr " + verb == path) return true;
    return false;
}

struct ManEntry {
    std::string heading;  // the synopsis line
    std::string text;     // the heading and the paragraphs up to the next command's entry
};

// Each entry of the man page whose heading names one of the commands.
std::vector<ManEntry> ManEntries(const std::string &page,
                                 const std::vector<std::string> &commands) {
    std::vector<ManEntry> out;
    const std::vector<std::string> lines = Lines(page);
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool heading = i > 0 && lines[i - 1] == ".TP";
        const std::string plain = Plain(lines[i]);
        bool command = false;
        for (const std::string &c : commands) command = command || (heading && HeadingOf(plain, c));
        if (command) {
            out.push_back({plain, ""});
        } else if (lines[i].rfind(".SH", 0) == 0 && !out.empty()) {
            out.back().text += "\n.SH";  // ends the last entry
        }
        if (!out.empty() && out.back().text.find("\n.SH") == std::string::npos)
            out.back().text += plain + "\n";
    }
    return out;
}

std::set<std::string> OptionWords(const std::string &text) {
    static const std::regex kOption("(^|[ \\[|(])(--?[a-z][a-z-]*)");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption);
         it != std::sregex_iterator(); ++it)
        if (!General((*it)[2])) out.insert((*it)[2]);
    return out;
}

// "(default 20)", "(default: the machine's, /etc/localtime)": the words up to a comma.
std::string DefaultOf(const std::string &help) {
    static const std::regex kDefault("\\(default:? ([^,)]+)");
    std::smatch m;
    return std::regex_search(help, m, kDefault) ? m[1].str() : "";
}

TEST(KavisnapDocsTest, EveryOptionAndDefaultOfEachHelpIsTheManPages) {
    const std::string page = Plain(kavitest::ReadFile(KAVISNAP_MAN));
    const std::vector<std::string> commands = Commands();
    ASSERT_GT(commands.size(), 20u);
    const std::vector<ManEntry> entries = ManEntries(kavitest::ReadFile(KAVISNAP_MAN), commands);
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = Split(command, ' ');
        args.push_back("--help");
        const std::string help = Kavisnap(args).out;
        const ManEntry *entry = nullptr;
        for (const ManEntry &e : entries)
            if (HeadingOf(e.heading, command)) entry = &e;
        ASSERT_NE(entry, nullptr) << "no entry in kavisnap(1)";
        const std::set<std::string> documented = OptionWords(entry->heading);
        std::set<std::string> known;
        for (const HelpOption &o : OptionsOf(help)) {
            bool shown = false;
            for (const std::string &n : o.names) shown = shown || documented.count(n);
            EXPECT_TRUE(shown) << o.names.back() << " is not in the heading: " << entry->heading;
            known.insert(o.names.begin(), o.names.end());
            const std::string def = DefaultOf(o.help);
            if (!def.empty()) {
                EXPECT_TRUE(entry->text.find(def) != std::string::npos)
                    << o.names.back() << ": the default '" << def << "' is not in:\n"
                    << entry->text;
            }
        }
        // Options of the other commands of a shared heading are theirs, not unknown ones.
        for (const std::string &other : commands)
            if (other != command && HeadingOf(entry->heading, other)) {
                std::vector<std::string> a = Split(other, ' ');
                a.push_back("--help");
                for (const HelpOption &o : OptionsOf(Kavisnap(a).out))
                    known.insert(o.names.begin(), o.names.end());
            }
        for (const std::string &name : documented)
            EXPECT_TRUE(known.count(name)) << name << " is documented but unknown to --help";
        for (const std::string &p : PositionalsOf(help))
            EXPECT_NE(entry->heading.find(p), std::string::npos) << p << ": " << entry->heading;
    }
    for (const char *general : {"--help-all", "--version", "--json"})
        EXPECT_NE(page.find(general), std::string::npos) << general;
}

TEST(KavisnapDocsTest, EveryOptionTheReadmeShowsExists) {
    const std::string readme = kavitest::ReadFile(std::string(KAVISNAP_SOURCE) + "/README.md");
    ASSERT_FALSE(readme.empty());
    const std::vector<std::string> commands = Commands();
    size_t checked = 0;
    bool code = false;  // within a fenced block of commands
    for (const std::string &line : Lines(readme)) {
        if (line.rfind("```", 0) == 0) code = !code;
        const size_t at = line.find("kavisnap ");
        if (!code) continue;
        if (at == std::string::npos || (at > 0 && line[at - 1] != ' ' && line[at - 1] != '`'))
            continue;
        std::string rest = line.substr(at + 9);
        rest = rest.substr(0, rest.find('#'));
        // After " -- " the words are a command's that `hold` runs, not the tool's options.
        rest = rest.substr(0, rest.find(" -- "));
        std::string command;
        for (const std::string &c : commands)
            if (rest.rfind(c + " ", 0) == 0 && c.size() > command.size()) command = c;
        if (command.empty()) continue;
        std::vector<std::string> args = Split(command, ' ');
        args.push_back("--help");
        std::set<std::string> known;
        for (const HelpOption &o : OptionsOf(Kavisnap(args).out))
            known.insert(o.names.begin(), o.names.end());
        for (const std::string &name : OptionWords(rest.substr(command.size())))
            EXPECT_TRUE(known.count(name)) << line << ": " << name;
        ++checked;
    }
    EXPECT_GT(checked, 15u);
}

}  // namespace
