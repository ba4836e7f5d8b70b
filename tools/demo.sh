#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The main job, shown on a real btrfs volume inside the sandbox: take three snapshots (one
# hidden), list and describe them, protect one for a service, try to delete all, release
# the protection, delete it too. Run through `./run demo`.
set -euo pipefail
tool=${1:?usage: demo.sh PATH-TO-kavisnap}
vol=volume1
# The built tool is called by its name, as an installed one would be: what it records as
# "take-by" (its argv[0]) and shows in the output is then "kavisnap", not a build path.
PATH=$(cd "$(dirname "$tool")" && pwd):$PATH
export PATH
[ "$(command -v kavisnap)" -ef "$tool" ] || { echo "demo.sh: $tool is not named kavisnap" >&2; exit 2; }

step() { printf '\n\033[1m$'; printf ' %q' "$@"; printf '\033[0m\n'; }
run() { step kavisnap "$@"; kavisnap "$@" || echo "(exit status $?)"; }

# A volume: a btrfs subvolume of the sandbox's pool mounted at /volume1.
btrfs -q subvolume create /.pool/$vol >/dev/null
mkdir -p /$vol && mount --bind /.pool/$vol /$vol
echo "payroll data" > /$vol/payroll.txt
echo "volume /$vol is btrfs: $(stat -f -c %T /$vol)"

run create $vol --desc "before upgrade"
first=$(kavisnap latest $vol)
sleep 1
run create $vol --desc "nightly" --set retention=7d
second=$(kavisnap latest $vol)
sleep 1
run create $vol --desc "replication base" --hide
third=$(kavisnap latest $vol)

run list $vol
run attr list $vol "$second"
run hold $vol "$second" backup-service
run holds $vol "$second"
run delete $vol "$first" "$second" "$third"
run events -n 3
run release $vol "$second" backup-service
run delete $vol "$second"
run list $vol
run check $vol
