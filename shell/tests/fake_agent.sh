#!/bin/sh
# A scripted stand-in for quillo-agent, started by the shell with
# "--data-dir <dir>". It appends its start line, and later everything else the
# shell writes, to <dir>/stdin, counts its runs in <dir>/runs, and plays
# <dir>/script: shell commands that see $run (1 for the first start) and may
# call `relay` to keep the shell's lines until its standard input closes.
set -u
[ "$#" -eq 2 ] && [ "$1" = "--data-dir" ] || exit 64
dir=$2
IFS= read -r start || exit 65
printf '%s\n' "$start" >>"$dir/stdin"
run=$(($(cat "$dir/runs" 2>/dev/null || echo 0) + 1))
echo "$run" >"$dir/runs"
relay() { cat >>"$dir/stdin"; }
. "$dir/script"
