#!/usr/bin/env bash
# Load on the agent's local server: wrk with 64 connections for 20 s against
# one path of a Release agent that was let in once, as the window would be,
# and the same answer (status, Location, body) from nginx on the same CPUs
# for reference. The two take turns in pairs (which goes first alternates);
# each pair prints requests/s, p99, the ratio and the load average, then the
# medians of the pairs, the agent's peak resident memory and its threads.
#
#   bench/agent_wrk.sh [path]     path defaults to "/" (its 302 to the home page)
#   TRIALS=5 CONNECTIONS=64 DURATION=20s THREADS=4 bench/agent_wrk.sh
#   AGENT_BIN=build/bench/agent/quillo-agent bench/agent_wrk.sh
#
# CPUs: wrk on WRK_CPUS (0-1), the agent and nginx (PROXY_WORKERS workers) on
# PROXY_CPUS (4-7).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
path=${1:-/}
TRIALS=${TRIALS:-3}
connections=${CONNECTIONS:-64}
duration=${DURATION:-20s}
threads=${THREADS:-4}
WRK_CPUS=${WRK_CPUS:-0-1}
PROXY_CPUS=${PROXY_CPUS:-4-7}
PROXY_WORKERS=${PROXY_WORKERS:-4}

# AGENT_BIN=<a Release quillo-agent> measures that build; otherwise this
# tree's agent is built in $BUILD.
# shellcheck source=nginx_lib.sh
. "$ROOT/bench/nginx_lib.sh"
bench_start agent-wrk nginx wrk curl python3 taskset

key=$("$AGENT_BIN" --gen-key)
secret=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')

# The agent reads its start line from a pipe that stays open while it runs.
mkfifo "$WORK/in" "$WORK/out"
taskset -c "$PROXY_CPUS" "$AGENT_BIN" --data-dir "$WORK/agent" <"$WORK/in" >"$WORK/out" \
  2>"$WORK/agent.log" &
agent_pid=$!
PIDS+=($agent_pid)
exec 3>"$WORK/in" 4<"$WORK/out"
printf '{"key":"%s","secret":"%s"}\n' "$key" "$secret" >&3
unset key
read -r ready <&4
port=$(printf '%s' "$ready" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
origin="127.0.0.1:$port"

cookie=$(curl -s -o /dev/null -D - "http://$origin/__desktop/enter?k=$secret" |
  sed -n 's/^Set-Cookie: \(quillo_desktop=[0-9a-f]*\).*/\1/p' | tr -d '\r')
[ -n "$cookie" ] || { echo "the agent did not let us in" >&2; exit 1; }

# The reference: nginx giving the agent's answer to that path as it is.
mkdir -p "$WORK/ref"
curl -s -D "$WORK/ref/head" -o "$WORK/ref/answer" -H "Cookie: $cookie" "http://$origin$path"
status=$(awk 'NR == 1 {print $2}' "$WORK/ref/head")
location=$(sed -n 's/^[Ll]ocation: *//p' "$WORK/ref/head" | tr -d '\r')
ctype=$(sed -n 's/^[Cc]ontent-[Tt]ype: *//p' "$WORK/ref/head" | tr -d '\r')
chmod -R a+rX "$WORK/ref"
REF=$(freeport)
if [ -n "$location" ]; then
  answer="return $status \"$location\";"
else
  answer="root $WORK/ref; default_type \"${ctype:-text/plain}\"; try_files /answer =404;"
fi
start_nginx "$PROXY_CPUS" "$(nginx_conf ref "$PROXY_WORKERS" \
  "  server { listen 127.0.0.1:$REF; location / { $answer } }")"
wait_port "$REF"
echo "GET $path answers $status ($(wc -c <"$WORK/ref/answer") body bytes); $connections connections for $duration"

wrk_once() {  # origin -> "rps p99ms"
  local out
  out=$(taskset -c "$WRK_CPUS" wrk -t"$threads" -c"$connections" -d"$duration" --latency \
    -H "Host: $origin" -H "Cookie: $cookie" "http://$1$path")
  echo "$(echo "$out" | awk '/^Requests\/sec/ {print $2}') $(echo "$out" | p99_ms)"
}

a_rps=() a_p99=() n_rps=() n_p99=() ratio=() p99_ratio=()
for t in $(seq "$TRIALS"); do
  if [ $((t % 2)) = 1 ]; then
    a=$(wrk_once "$origin")
    n=$(wrk_once "127.0.0.1:$REF")
  else
    n=$(wrk_once "127.0.0.1:$REF")
    a=$(wrk_once "$origin")
  fi
  read -r ar ap <<<"$a"
  read -r nr np <<<"$n"
  a_rps+=("$ar") a_p99+=("$ap") n_rps+=("$nr") n_p99+=("$np")
  ratio+=("$(div "$ar" "$nr")") p99_ratio+=("$(div "$ap" "$np")")
  printf 'pair %d: agent %.0f req/s p99 %.2f ms | nginx %.0f req/s p99 %.2f ms | %.2fx, p99 %.2fx (load %s)\n' \
    "$t" "$ar" "$ap" "$nr" "$np" "$(div "$ar" "$nr")" "$(div "$ap" "$np")" "$(loadavg)"
done
printf '\nGET %s (median of %d pairs): agent %.0f req/s p99 %.2f ms | nginx %.0f req/s p99 %.2f ms | agent/nginx %.2fx (range %s), p99 %.2fx (range %s) (load %s)\n' \
  "$path" "$TRIALS" \
  "$(printf '%s\n' "${a_rps[@]}" | median)" "$(printf '%s\n' "${a_p99[@]}" | median)" \
  "$(printf '%s\n' "${n_rps[@]}" | median)" "$(printf '%s\n' "${n_p99[@]}" | median)" \
  "$(printf '%s\n' "${ratio[@]}" | median)" "$(printf '%s\n' "${ratio[@]}" | range)" \
  "$(printf '%s\n' "${p99_ratio[@]}" | median)" "$(printf '%s\n' "${p99_ratio[@]}" | range)" \
  "$(loadavg)"

echo "agent peak resident memory: $(sed -n 's/^VmHWM:[[:space:]]*//p' /proc/$agent_pid/status)"
echo "agent threads now: $(sed -n 's/^Threads:[[:space:]]*//p' /proc/$agent_pid/status)"
