// SPDX-License-Identifier: LGPL-2.1-or-later
// kavisnap: the bash completion script, generated from the command tree itself so that it
// never lists a command or option the parser does not know. The build writes it with
// `kavisnap --bash-completion` and installs it.
//
// Besides commands and options it completes the names a command takes: volumes (btrfs file
// systems mounted at /NAME, NAME not beginning with '.', read from /proc/self/mounts) where a
// VOLUME goes, and the snapshots recorded for the volume named before (the section heads of its
// metadata file, which anyone may read) where a SNAPSHOT goes. It reads those files only; it runs
// nothing.
#include <CLI/CLI.hpp>

#include "kavisnap.h"

namespace kavi::tool {

namespace {

// The name kind an option's value is, for the options whose values are names.
std::string ValueKind(const CLI::Option *opt) {
    for (const std::string &l : opt->get_lnames()) {
        if (l == "to") return "VOLUME";
        if (l == "parent") return "SNAPSHOT";
    }
    return "";
}

struct Arms {
    std::string subs, opts, positionals, valued;
};

// One case arm per command path ("" the top, "/attr/get" ...) for subcommands, options,
// positional arguments (in order; "NAME..." when it takes many) and the options
// that take a value ("--desc" or, for a name, "--to=VOLUME").
void Walk(const CLI::App &app, const std::string &path, Arms *arms) {
    std::string names, flags, positionals, valued;
    for (const CLI::Option *opt : app.get_options()) {
        if (opt->get_positional() && !opt->nonpositional()) {
            positionals += " " + opt->get_name() + (opt->get_items_expected_max() > 1 ? "..." : "");
            continue;
        }
        if (!opt->nonpositional() || opt->get_group().empty()) continue;
        for (const std::string &l : opt->get_lnames()) {
            flags += " --" + l;
            if (opt->get_items_expected_min() > 0) {
                const std::string kind = ValueKind(opt);
                valued += " --" + l + (kind.empty() ? "" : "=" + kind);
            }
        }
        for (const std::string &s : opt->get_snames()) {
            flags += " -" + s;
            if (opt->get_items_expected_min() > 0) valued += " -" + s;
        }
    }
    std::vector<const CLI::App *> children =
        app.get_subcommands([](const CLI::App *) { return true; });
    for (const CLI::App *c : children) names += " " + c->get_name();
    const std::string arm = "        \"" + path + "\") echo \"";
    arms->subs += arm + names + "\" ;;\n";
    arms->opts += arm + flags + "\" ;;\n";
    arms->positionals += arm + positionals + "\" ;;\n";
    arms->valued += arm + valued + "\" ;;\n";
    for (const CLI::App *c : children) Walk(*c, path + "/" + c->get_name(), arms);
}

std::string CaseFunction(const char *name, const std::string &arms) {
    return std::string(name) + "() {\n    case \"$1\" in\n" + arms + "    esac\n}\n";
}

// The part of the script that does not depend on the command tree.
constexpr char kDriver[] = R"SCRIPT(_kavisnap_volumes() {
    local dev mnt type rest
    while read -r dev mnt type rest; do
        [[ $type == btrfs && $mnt =~ ^/[^/.][^/]*$ ]] && echo "${mnt#/}"
    done </proc/self/mounts
}
_kavisnap_snapshots() {
    [[ $1 == */* || -z $1 ]] && return
    sed -n 's/^\[\(GMT-[^]]*\)\]$/\1/p' "@META_FILE@" 2>/dev/null
}
_kavisnap_names() {  # KIND VOLUME
    case "$1" in
        VOLUME) _kavisnap_volumes ;;
        SNAPSHOT) _kavisnap_snapshots "$2" ;;
    esac
}
_kavisnap() {
    local cur=${COMP_WORDS[COMP_CWORD]} path="" i w kind="" valued
    local -a args=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $kind ]]; then kind=""; continue; fi
        if [[ ${#args[@]} -eq 0 && " $(_kavisnap_subs "$path") " == *" $w "* ]]; then
            path="$path/$w"
        elif [[ $w == -* ]]; then
            for valued in $(_kavisnap_valued "$path"); do
                [[ ${valued%%=*} == "$w" ]] && kind=${valued#*=} && [[ $kind == "$valued" ]] && kind=VALUE
            done
        else
            args+=("$w")
        fi
    done
    local -a positionals=($(_kavisnap_positionals "$path"))
    if [[ -n $kind ]]; then
        COMPREPLY=($(compgen -W "$(_kavisnap_names "$kind" "${args[0]}")" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_kavisnap_opts "$path")" -- "$cur"))
    elif [[ ${#positionals[@]} -eq 0 ]]; then
        COMPREPLY=($(compgen -W "$(_kavisnap_subs "$path")" -- "$cur"))
    else
        i=${#args[@]}
        kind=${positionals[i]}
        [[ -z $kind && ${positionals[-1]} == *... ]] && kind=${positionals[-1]}
        COMPREPLY=($(compgen -W "$(_kavisnap_names "${kind%...}" "${args[0]}")" -- "$cur"))
    fi
}
complete -F _kavisnap kavisnap
)SCRIPT";

// The driver with the metadata file of the volume in $1 as the platform names it.
std::string Driver() {
    std::string script = kDriver;
    const std::string token = "@META_FILE@";
    script.replace(script.find(token), token.size(),
                   kavi::storage::LayoutPath(KAVI_LAYOUT_META_FILE, "$1"));
    return script;
}

}  // namespace

std::string BashCompletion(const CLI::App &app) {
    Arms arms;
    Walk(app, "", &arms);
    return "# bash completion for kavisnap, generated by kavisnap --bash-completion\n" +
           CaseFunction("_kavisnap_subs", arms.subs) + CaseFunction("_kavisnap_opts", arms.opts) +
           CaseFunction("_kavisnap_positionals", arms.positionals) +
           CaseFunction("_kavisnap_valued", arms.valued) + Driver();
}

}  // namespace kavi::tool
