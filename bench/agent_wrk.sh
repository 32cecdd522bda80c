#!/usr/bin/env bash
# Load on the agent's local server: wrk with 64 connections for 20 s against
# one path of a Release agent that was let in once, as the window would be.
# Prints wrk's figures (requests/s, latency percentiles) and the agent's peak
# resident memory.
#
#   bench/agent_wrk.sh [path]     path defaults to "/" (its 302 to the home page)
#   CONNECTIONS=64 DURATION=20s THREADS=4 BUILD=build/bench bench/agent_wrk.sh
#   AGENT_BIN=build/bench/agent/quillo-agent bench/agent_wrk.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
path=${1:-/}
build=${BUILD:-$root/build/bench}
connections=${CONNECTIONS:-64}
duration=${DURATION:-20s}
threads=${THREADS:-4}

# AGENT_BIN=<a Release quillo-agent> measures that build; otherwise this
# tree's agent is built in $build.
bin=${AGENT_BIN:-}
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF >/dev/null
  cmake --build "$build" --target quillo-agent >/dev/null
  bin=$build/agent/quillo-agent
fi

work=$(mktemp -d)
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

key=$("$bin" --gen-key)
secret=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')

# The agent reads its start line from a pipe that stays open while it runs.
mkfifo "$work/in" "$work/out"
"$bin" --data-dir "$work/agent" <"$work/in" >"$work/out" 2>"$work/agent.log" &
agent_pid=$!
exec 3>"$work/in" 4<"$work/out"
printf '{"key":"%s","secret":"%s"}\n' "$key" "$secret" >&3
unset key
read -r ready <&4
port=$(printf '%s' "$ready" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
origin="127.0.0.1:$port"

cookie=$(curl -s -o /dev/null -D - "http://$origin/__desktop/enter?k=$secret" |
  sed -n 's/^Set-Cookie: \(quillo_desktop=[0-9a-f]*\).*/\1/p' | tr -d '\r')
[ -n "$cookie" ] || { echo "the agent did not let us in" >&2; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://$origin$path")
echo "GET $path answers $status; $connections connections for $duration"

wrk -t"$threads" -c"$connections" -d"$duration" --latency \
  -H "Host: $origin" -H "Cookie: $cookie" "http://$origin$path"

echo "agent peak resident memory: $(sed -n 's/^VmHWM:[[:space:]]*//p' /proc/$agent_pid/status)"
echo "agent threads now: $(sed -n 's/^Threads:[[:space:]]*//p' /proc/$agent_pid/status)"
