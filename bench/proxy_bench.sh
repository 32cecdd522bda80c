#!/usr/bin/env bash
# Pass-through benchmark, run by hand: the agent (Release) and nginx as a
# caching reverse proxy, side by side in one run, both in front of the same
# upstream (nginx serving static files). Prints requests/s and p99 of wrk GETs
# of 1 KiB, 64 KiB and 1 MiB answers, the relay of a file (RELAY_MIB, default
# 256 MiB) that the proxy writes into its cache (MB/s), the agent's resident
# memory while that file streams, and how many connections the agent's client
# opened to the upstream. Every figure is measured in pairs, the agent and
# nginx in turn, printed per pair with the ratio and the load average, then
# as the medians of the pairs, with the CPU time each proxy spent per request.
#
#   bench/proxy_bench.sh            TRIALS=5 DURATION=10s CONNS=32 bench/proxy_bench.sh
#
# wrk cycles through KEYS query strings of the same file (default 256), so that
# each proxy caches KEYS answers as it would for many documents; KEYS=1 asks
# for one URL only, where every request rewrites the same cache entry.
#
# CPUs are split so that the two proxies get the same share: wrk on 0-1, the
# upstream on 2-3, the proxy under test on 4-7 (override with the *_CPUS
# variables). nginx is measured twice: with proxy_cache_bypass, so that it
# fetches every answer and writes it into its cache as the agent does, and
# serving cache hits, for reference.
#
# Both write their caches under the run's scratch folder in TMPDIR (default
# /tmp); TMPDIR=/dev/shm takes the file system out of the figures and leaves
# each proxy's own work.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/proxy-bench}
TRIALS=${TRIALS:-3}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-32}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CPUS=${WRK_CPUS:-0-1}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2-3}
PROXY_CPUS=${PROXY_CPUS:-4-7}
PROXY_WORKERS=${PROXY_WORKERS:-4}
KEYS=${KEYS:-256}
SIZES=${SIZES-1k 64k 1m}  # SIZES= (empty) measures the relay alone
RELAY_MIB=${RELAY_MIB:-256}  # the size of the relayed file
AGENT_ENV=${AGENT_ENV:-}  # e.g. GLIBC_TUNABLES=... for the agent only
TOKEN=bench-token-0123456789

# AGENT_BIN=<a Release quillo-agent> measures that build instead (for paired
# runs of two versions); otherwise this tree's agent is built.
# shellcheck source=nginx_lib.sh
. "$ROOT/bench/nginx_lib.sh"
bench_start proxy nginx wrk curl python3 taskset ss

UP=$(freeport)
PX=$(freeport)
HIT=$(freeport)

# The upstream's files.
WWW="$WORK/www"
mkdir -p "$WWW/api/bench" "$WWW/api/documents/bench-0001"
head -c 1024 /dev/urandom >"$WWW/api/bench/1k"
head -c $((64 << 10)) /dev/urandom >"$WWW/api/bench/64k"
head -c $((1 << 20)) /dev/urandom >"$WWW/api/bench/1m"
head -c $((RELAY_MIB << 20)) /dev/urandom >"$WWW/api/documents/bench-0001/file"
printf '{"user_id":"bench-user","org_id":"bench-org","name":"Bench"}' >"$WWW/api/me"
chmod -R a+rX "$WWW"

UPCONF=$(nginx_conf upstream 2 "  server { listen 127.0.0.1:$UP; root $WWW; }")
PROXY_COMMON="proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\";
      proxy_cache bench; proxy_cache_valid 200 10m;"
PXCONF=$(nginx_conf proxy "$PROXY_WORKERS" "
  proxy_cache_path $WORK/proxy/cache levels=1:2 keys_zone=bench:64m max_size=8g inactive=60m
                   use_temp_path=off;
  upstream origin { server 127.0.0.1:$UP; keepalive 64; }
  server { listen 127.0.0.1:$PX;  location / { $PROXY_COMMON proxy_cache_bypass 1; } }
  server { listen 127.0.0.1:$HIT; location / { $PROXY_COMMON } }")
start_nginx "$UPSTREAM_CPUS" "$UPCONF"
start_nginx "$PROXY_CPUS" "$PXCONF"
PROXY_NGINX=${PIDS[-1]}
wait_port "$UP"
wait_port "$PX"
wait_port "$HIT"

# The agent, started as the shell would: a start line on standard input.
DATA="$WORK/agent-data"
mkdir -p "$DATA"
printf '{"server":"http://127.0.0.1:%s","connected":true}' "$UP" >"$DATA/config.json"
KEY=$("$AGENT_BIN" --gen-key)
SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkfifo "$WORK/agent.in"
env $AGENT_ENV taskset -c "$PROXY_CPUS" "$AGENT_BIN" --data-dir "$DATA" <"$WORK/agent.in" \
  >"$WORK/agent.out" 2>"$WORK/agent.err" &
AGENT_PID=$!
PIDS+=($AGENT_PID)
exec 3>"$WORK/agent.in"
printf '{"key":"%s","secret":"%s"}\n' "$KEY" "$SECRET" >&3
for _ in $(seq 100); do
  grep -q QUILLO_AGENT_READY "$WORK/agent.out" && break
  sleep 0.1
done
AP=$(sed -n 's/^QUILLO_AGENT_READY .*"port":\([0-9]*\).*/\1/p' "$WORK/agent.out")
[ -n "$AP" ] || { cat "$WORK/agent.err" >&2; exit 1; }
COOKIE=$(curl -s -D - -o /dev/null "http://127.0.0.1:$AP/__desktop/enter?k=$SECRET&to=/app/" |
  sed -n 's/^Set-Cookie: \(quillo_desktop=[0-9a-f]*\).*/\1/p')
[ -n "$COOKIE" ] || { echo "no session cookie" >&2; exit 1; }

# The bench token becomes a known identity: its first answer starts the
# look-up of /api/me, which the upstream answers from a file.
curl -s -o /dev/null -H "Cookie: $COOKIE" -H "Authorization: Bearer $TOKEN" \
  "http://127.0.0.1:$AP/api/bench/1k"
for _ in $(seq 100); do
  grep -q "offline index ready" "$WORK/agent.err" && break
  sleep 0.1
done
grep -q "offline index ready" "$WORK/agent.err" || { echo "the agent learned no identity" >&2; exit 1; }

cat >"$WORK/keys.lua" <<EOF
local n = 0
request = function()
  n = n + 1
  if $KEYS <= 1 then return wrk.format(nil, wrk.path) end
  return wrk.format(nil, wrk.path .. "?k=" .. (n % $KEYS))
end
EOF

# The CPU time (user and system, in clock ticks) the processes have used.
cpu_ticks() {
  local p t=0 f
  for p in "$@"; do
    read -r -a f <<<"$(proc_stat "$p")"
    t=$((t + f[11] + f[12]))
  done
  echo "$t"
}
TICK_US=$((1000000 / CLK_TCK))

# wrk_once port path pid... -> "rps p99ms cpu_us" of one trial: cpu_us is the
# CPU time the given processes spent per request.
wrk_once() {
  local out port=$1 path=$2 before reqs
  shift 2
  before=$(cpu_ticks "$@")
  out=$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency \
    -s "$WORK/keys.lua" -H "Cookie: $COOKIE" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$port$path")
  if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; return 1; fi
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  echo "$(echo "$out" | awk '/^Requests\/sec/ {print $2}') $(echo "$out" | p99_ms)" \
    "$(div $((($(cpu_ticks "$@") - before) * TICK_US)) "$reqs")"
}

# Connection reuse, measured first, while the agent is the only client of the
# upstream: the system's count of connection attempts (ActiveOpens) grows by
# wrk's own connections and by those the agent's client opened.
active_opens() { awk '/^Tcp:/ { if (h) print $6; h=1 }' /proc/net/snmp; }
BEFORE=$(active_opens)
taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d5s -s "$WORK/keys.lua" \
  -H "Cookie: $COOKIE" -H "Authorization: Bearer $TOKEN" \
  "http://127.0.0.1:$AP/api/bench/1k" >"$WORK/reuse.txt" &
WRK_PID=$!
sleep 2.5
ESTAB=$(ss -Htnp state established "( dport = :$UP )" | grep -c "pid=$AGENT_PID," || true)
wait $WRK_PID
OPENED=$(($(active_opens) - BEFORE - CONNS))
REQS=$(awk '/requests in/ {print $1}' "$WORK/reuse.txt")
printf '\nagent -> upstream: %s requests in 5 s over %s new connections (%s open mid-run) (load %s)\n' \
  "$REQS" "$OPENED" "$ESTAB" "$(loadavg)"

# Paired trials: the agent and nginx storing every answer take turns (which
# goes first alternates), so both see the same load from whatever else runs
# on the machine; the ratios are taken per pair. nginx serving its cache hits
# follows each pair, for reference.
# nginx's CPU time is its proxy's workers' (not the cache loader's, which exits a
# minute after the start, nor the cache manager's).
mapfile -t workers < <(pgrep -P "$PROXY_NGINX" -f "nginx: worker process")
for size in $SIZES; do
  printf '\n%s answers, %d connections:\n' "$size" "$CONNS"
  a_rps=() a_p99=() a_cpu=() n_rps=() n_p99=() n_cpu=() h_rps=() h_p99=() ratio=() p99_ratio=()
  for t in $(seq "$TRIALS"); do
    if [ $((t % 2)) = 1 ]; then
      a=$(wrk_once "$AP" "/api/bench/$size" "$AGENT_PID") || exit 1
      n=$(wrk_once "$PX" "/api/bench/$size" "${workers[@]}") || exit 1
    else
      n=$(wrk_once "$PX" "/api/bench/$size" "${workers[@]}") || exit 1
      a=$(wrk_once "$AP" "/api/bench/$size" "$AGENT_PID") || exit 1
    fi
    h=$(wrk_once "$HIT" "/api/bench/$size") || exit 1
    read -r ar ap ac <<<"$a"
    read -r nr np nc <<<"$n"
    read -r hr hp _ <<<"$h"
    a_rps+=("$ar") a_p99+=("$ap") a_cpu+=("$ac") n_rps+=("$nr") n_p99+=("$np") n_cpu+=("$nc")
    h_rps+=("$hr") h_p99+=("$hp")
    ratio+=("$(div "$ar" "$nr")") p99_ratio+=("$(div "$ap" "$np")")
    printf '  pair %d: agent %.0f req/s p99 %.2f ms CPU %.0f us/req | nginx store %.0f req/s p99 %.2f ms CPU %.0f us/req | %.2fx, p99 %.2fx | nginx hit %.0f req/s p99 %.2f ms (load %s)\n' \
      "$t" "$ar" "$ap" "$ac" "$nr" "$np" "$nc" "$(div "$ar" "$nr")" "$(div "$ap" "$np")" "$hr" "$hp" "$(loadavg)"
  done
  printf '%s (median of %d pairs): agent %.0f req/s p99 %.2f ms CPU %.0f us/req | nginx store %.0f req/s p99 %.2f ms CPU %.0f us/req | agent/nginx %.2fx (range %s), p99 %.2fx (range %s) | nginx hit %.0f req/s p99 %.2f ms (load %s)\n' \
    "$size" "$TRIALS" \
    "$(printf '%s\n' "${a_rps[@]}" | median)" "$(printf '%s\n' "${a_p99[@]}" | median)" \
    "$(printf '%s\n' "${a_cpu[@]}" | median)" \
    "$(printf '%s\n' "${n_rps[@]}" | median)" "$(printf '%s\n' "${n_p99[@]}" | median)" \
    "$(printf '%s\n' "${n_cpu[@]}" | median)" \
    "$(printf '%s\n' "${ratio[@]}" | median)" "$(printf '%s\n' "${ratio[@]}" | range)" \
    "$(printf '%s\n' "${p99_ratio[@]}" | median)" "$(printf '%s\n' "${p99_ratio[@]}" | range)" \
    "$(printf '%s\n' "${h_rps[@]}" | median)" "$(printf '%s\n' "${h_p99[@]}" | median)" "$(loadavg)"
done

# The relay of a RELAY_MIB MiB file that is written into the store (a document's
# file of a known user) or into nginx's cache; MB/s as curl counts it.
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$AGENT_PID/status"; }
relay_once() {  # port -> MB/s
  local s
  s=$(taskset -c "$WRK_CPUS" curl -s -o /dev/null -w '%{speed_download}' \
    -H "Cookie: $COOKIE" -H "Authorization: Bearer $TOKEN" \
    "http://127.0.0.1:$1/api/documents/bench-0001/file")
  div "$s" 1000000
}
RSS_BEFORE=$(rss_kb)
( peak=0; while kill -0 "$AGENT_PID" 2>/dev/null && [ ! -e "$WORK/relay.done" ]; do
    r=$(rss_kb); [ "$r" -gt "$peak" ] && peak=$r; echo "$peak" >"$WORK/rss.peak"; sleep 0.05
  done ) &
SAMPLER=$!
# Paired trials, the agent and nginx alternating under the same load; the
# ratio is taken per pair.
a_mbs=() n_mbs=() ratios=()
for t in $(seq "$TRIALS"); do
  # PROFILE=<file>: a perf profile of the agent during the first relay.
  if [ -n "${PROFILE:-}" ] && [ "$t" = 1 ]; then
    perf record -g -o "$PROFILE" -p "$AGENT_PID" 2>/dev/null &
    PERF_PID=$!
    sleep 2  # attaching to every thread takes a while
  fi
  a=$(relay_once "$AP")
  if [ -n "${PERF_PID:-}" ]; then kill -INT "$PERF_PID"; wait "$PERF_PID" || true; PERF_PID=; fi
  n=$(relay_once "$PX")
  a_mbs+=("$a") n_mbs+=("$n") ratios+=("$(div "$a" "$n")")
  printf 'relay pair %d: agent %.0f MB/s, nginx %.0f MB/s, %.2fx (load %s)\n' "$t" "$a" "$n" \
    "$(div "$a" "$n")" "$(loadavg)"
done
touch "$WORK/relay.done"
wait $SAMPLER
RSS_PEAK=$(cat "$WORK/rss.peak")
printf '\n%d MiB relay into the cache (median of %d pairs): agent %.0f MB/s, nginx %.0f MB/s (%.2fx, range %s) (load %s)\n' \
  "$RELAY_MIB" "$TRIALS" "$(printf '%s\n' "${a_mbs[@]}" | median)" "$(printf '%s\n' "${n_mbs[@]}" | median)" \
  "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | range)" "$(loadavg)"
printf 'agent resident memory: %d KiB before, %d KiB at most while relaying\n' \
  "$RSS_BEFORE" "$RSS_PEAK"
printf "agent's store after the relays: %s MiB\n" "$(du -sm "$DATA/cache" | cut -f1)"
if grep -q "cache write failed" "$WORK/agent.err"; then
  echo "the agent could not write some entries:" >&2
  grep "cache write failed" "$WORK/agent.err" | sort | uniq -c >&2
fi
