#!/usr/bin/env bash
# Web application benchmark, run by hand: the agent (Release) in front of an
# upstream (nginx serving static files) that hosts a shell page naming 400
# hashed assets of 64 KiB each, against nginx answering proxy_cache hits of
# the same files. Each figure is a pair (the agent, then nginx, under the same
# load), the pairs interleaved; it prints every pair with the load average
# (/proc/loadavg) and the medians of the pairs with their ratio.
#
#   bench/pages_bench.sh            TRIALS=5 DURATION=10s bench/pages_bench.sh
#
# BASE_BIN=<another Release quillo-agent> runs that build too, in the same
# trials (steps 2 and 3; in turns first and second): each line then shows
# both agents and nginx, and the summaries add the base's figures and the
# agent's over the base's.
#
# 1. Warm-up: the time from a fresh shell page to the agent's log line
#    "app saved for offline use (400 files)", each trial on a new data folder.
# 2. First load after a start, as the window loads the application offline:
#    a freshly started agent (and a freshly started nginx) on the stored
#    copy, every asset fetched once by bench/page_load.cpp over LOAD_CONNS
#    keep-alive connections (default 6, WebKit's per host). Milliseconds
#    from the first connect to the last byte.
# 3. The assets in rotation: wrk cycling through all of them over CONNS
#    connections (default 6). Requests/s and p99.
#
# CPUs: wrk and page_load on 0-1, the upstream on 2-3, the proxy under test on 4-7.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/proxy-bench}
TRIALS=${TRIALS:-3}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-6}
LOAD_CONNS=${LOAD_CONNS:-6}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CPUS=${WRK_CPUS:-0-1}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2-3}
PROXY_CPUS=${PROXY_CPUS:-4-7}
PROXY_WORKERS=${PROXY_WORKERS:-4}
ASSETS=${ASSETS:-400}

# shellcheck source=nginx_lib.sh
. "$ROOT/bench/nginx_lib.sh"
bench_start pages nginx wrk curl python3 taskset base64
# PAGE_LOAD=<page_load built by bench/CMakeLists.txt>, or it is compiled here.
if [ -z "${PAGE_LOAD:-}" ]; then
  PAGE_LOAD="$WORK/page_load"
  c++ -O2 -std=c++20 -pthread "$ROOT/bench/page_load.cpp" -o "$PAGE_LOAD"
fi

UP=$(freeport)
HIT=$(freeport)

# The application: 400 scripts of 64 KiB (text, as scripts are), each named
# by the shell page.
WWW="$WORK/www"
mkdir -p "$WWW/app/assets"
{
  printf '<!doctype html>\n<html><head><meta charset="utf-8"><title>bench</title>\n'
  for i in $(seq 0 $((ASSETS - 1))); do
    name=$(printf 'a%03d-%08x.js' "$i" "$((i * 2654435761 % 4294967296))")
    head -c $((48 << 10)) /dev/urandom | base64 -w 0 >"$WWW/app/assets/$name"  # 64 KiB of text
    printf '<script type="module" src="/app/assets/%s"></script>\n' "$name"
  done
  printf '</head><body></body></html>\n'
} >"$WWW/app/index.html"
FIRST=$(ls "$WWW/app/assets" | sed -n 1p)  # sed reads it all: no SIGPIPE for ls
chmod -R a+rX "$WWW"

UPCONF=$(nginx_conf upstream 2 "  server { listen 127.0.0.1:$UP; root $WWW;
    types { text/html html; text/javascript js; }
    location /app/ { try_files \$uri /app/index.html; }
    location /app/assets/ { add_header Cache-Control 'public, max-age=31536000, immutable'; } }")
HITCONF=$(nginx_conf proxy "$PROXY_WORKERS" "
  proxy_cache_path $WORK/proxy/cache levels=1:2 keys_zone=bench:64m max_size=8g inactive=60m
                   use_temp_path=off;
  upstream origin { server 127.0.0.1:$UP; keepalive 64; }
  server { listen 127.0.0.1:$HIT; location / { proxy_pass http://origin; proxy_http_version 1.1;
    proxy_set_header Connection \"\"; proxy_cache bench; proxy_cache_valid 200 10m;
    add_header X-Cache \$upstream_cache_status; } }")
start_nginx "$UPSTREAM_CPUS" "$UPCONF"
wait_port "$UP"
# The proxy is restarted before each first load, so it is stopped by its pid.
start_hit() {
  taskset -c "$PROXY_CPUS" nginx -c "$HITCONF" -e "$(dirname "$HITCONF")/error.log" &
  HIT_PID=$!
  PIDS+=($HIT_PID)
  wait_port "$HIT"
}
stop_hit() {
  kill -QUIT "$HIT_PID"
  wait "$HIT_PID" 2>/dev/null || true
}
start_hit

# start_agent dir [binary]: the agent (AGENT_BIN unless given) as the shell
# starts it, with the cache key kept beside its data folder (so that a
# restart reads the same store); sets AP, COOKIE, AGENT_PID and AGENT_FD (its
# standard input, held open: closing it stops the agent).
start_agent() {
  local data="$1" bin="${2:-$AGENT_BIN}"
  mkdir -p "$data"
  printf '{"server":"http://127.0.0.1:%s","connected":true}' "$UP" >"$data/config.json"
  [ -f "$data.key" ] || "$bin" --gen-key >"$data.key"
  local secret
  secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  rm -f "$data.in"
  mkfifo "$data.in"
  taskset -c "$PROXY_CPUS" ${AGENT_WRAP:-} "$bin" --data-dir "$data" <"$data.in" \
    >"$data.out" 2>"$data.err" &
  AGENT_PID=$!
  PIDS+=($AGENT_PID)
  exec {AGENT_FD}>"$data.in"
  printf '{"key":"%s","secret":"%s"}\n' "$(cat "$data.key")" "$secret" >&"$AGENT_FD"
  for _ in $(seq 100); do
    grep -q QUILLO_AGENT_READY "$data.out" && break
    sleep 0.1
  done
  AP=$(sed -n 's/^QUILLO_AGENT_READY .*"port":\([0-9]*\).*/\1/p' "$data.out")
  [ -n "$AP" ] || { cat "$data.err" >&2; exit 1; }
  COOKIE=$(curl -s -D - -o /dev/null "http://127.0.0.1:$AP/__desktop/enter?k=$secret&to=/app/" |
    sed -n 's/^Set-Cookie: \(quillo_desktop=[0-9a-f]*\).*/\1/p')
  [ -n "$COOKIE" ] || { echo "no session cookie" >&2; exit 1; }
}
stop_agent() {  # [pid fd]: the last agent started unless given
  local pid="${1:-$AGENT_PID}" fd="${2:-$AGENT_FD}"
  exec {fd}>&-
  wait "$pid" 2>/dev/null || true
}

# summary label unit agent-values nginx-values ratios [name] (each a list
# "a b c"; name: of the agent measured, "agent" unless given)
summary() {
  printf '%s (median of %d pairs, range): %s %s %s (%s) | nginx %s %s (%s) | %.2fx (%s) (load now %s)\n' \
    "$1" "$TRIALS" "${6:-agent}" "$(tr ' ' '\n' <<<"$3" | median)" "$2" \
    "$(tr ' ' '\n' <<<"$3" | spread)" \
    "$(tr ' ' '\n' <<<"$4" | median)" "$2" "$(tr ' ' '\n' <<<"$4" | spread)" \
    "$(tr ' ' '\n' <<<"$5" | median)" "$(tr ' ' '\n' <<<"$5" | spread)" "$(loadavg)"
}

# 1. Warm-up (WARMUP=0 skips it), and once more for the stored copy that the
# later steps read.
warm() {  # data folder -> ms
  start_agent "$1"
  local line="app saved for offline use ($ASSETS files)" begin
  begin=$(now_ms)
  curl -s -o /dev/null -H "Cookie: $COOKIE" "http://127.0.0.1:$AP/app/"
  until grep -qF "$line" "$1.err"; do
    if [ $(($(now_ms) - begin)) -gt 60000 ]; then
      echo "no warm-up within 60 s:" >&2
      cat "$1.err" >&2
      exit 1
    fi
    sleep 0.005
  done
  echo $(($(now_ms) - begin))
  stop_agent
}
times=()
for t in $(seq "$([ "${WARMUP:-1}" = 0 ] && echo 0 || echo "$TRIALS")"); do
  times+=("$(warm "$WORK/warm-$t")")
  printf 'warm-up %d: %s ms (load %s)\n' "$t" "${times[-1]}" "$(loadavg)"
done
if [ ${#times[@]} -gt 0 ]; then
  printf 'warm-up of %d assets of 64 KiB: %s ms (median of %d: %s)\n\n' "$ASSETS" \
    "$(printf '%s\n' "${times[@]}" | median)" "$TRIALS" "${times[*]}"
fi
DATA="$WORK/serve"
warm "$DATA" >/dev/null

# The stored copy answers now: the upstream is not asked for the assets.
start_agent "$DATA"
cmp <(curl -s -H "Cookie: $COOKIE" "http://127.0.0.1:$AP/app/assets/$FIRST") \
  "$WWW/app/assets/$FIRST" || { echo "the agent's copy differs" >&2; exit 1; }
stop_agent
# nginx's cache filled once; it answers hits after a restart.
ls "$WWW/app/assets" | sed 's|^|/app/assets/|' >"$WORK/paths"
"$PAGE_LOAD" "$HIT" "$LOAD_CONNS" "$WORK/paths" >/dev/null
stop_hit
start_hit
[ "$(curl -s -D - -o /dev/null "http://127.0.0.1:$HIT/app/assets/$FIRST" | tr -d '\r' |
  sed -n 's/^X-Cache: //p')" = HIT ] || { echo "nginx answered no cache hit" >&2; exit 1; }

# 2. First loads after a start: every asset fetched once.
page_load() {  # port [header] -> ms
  taskset -c "$WRK_CPUS" "$PAGE_LOAD" "$1" "$LOAD_CONNS" "$WORK/paths" "${2:-X-Bench: 1}"
}
# first_load binary: a fresh start of that agent and its first load; sets MS.
first_load() {
  # PROFILE_LOAD=<file>: a perf profile of the agent's first trial, from its start.
  if [ -n "${PROFILE_LOAD:-}" ] && [ "$t" = 1 ] && [ "$1" = "$AGENT_BIN" ]; then
    AGENT_WRAP="perf record -q ${PERF_CALLGRAPH:--g} -o $PROFILE_LOAD --" start_agent "$DATA" "$1"
  else
    start_agent "$DATA" "$1"
  fi
  MS=$(page_load "$AP" "Cookie: $COOKIE")
  stop_agent
}
# base_first: whether the base runs first in trial $t (every other trial).
base_first() { [ -n "${BASE_BIN:-}" ] && [ $((t % 2)) = 0 ]; }
a_ms=() n_ms=() ratio=() b_ms=() b_ratio=() ab_ratio=()
for t in $(seq "$TRIALS"); do
  if base_first; then
    first_load "$BASE_BIN"
    bm=$MS
  fi
  first_load "$AGENT_BIN"
  am=$MS
  if [ -n "${BASE_BIN:-}" ] && ! base_first; then
    first_load "$BASE_BIN"
    bm=$MS
  fi
  stop_hit
  start_hit
  nm=$(page_load "$HIT")
  a_ms+=("$am") n_ms+=("$nm") ratio+=("$(div "$nm" "$am")")
  base=""
  if [ -n "${BASE_BIN:-}" ]; then
    b_ms+=("$bm") b_ratio+=("$(div "$nm" "$bm")") ab_ratio+=("$(div "$bm" "$am")")
    base=$(printf ' | base %s ms, %.2fx' "$bm" "${b_ratio[-1]}")
  fi
  printf 'pair %d: first load after a start, %d assets over %d connections: agent %s ms | nginx %s ms | %.2fx%s (load %s)\n' \
    "$t" "$ASSETS" "$LOAD_CONNS" "$am" "$nm" "${ratio[-1]}" "$base" "$(loadavg)"
done
summary "first load after a start" ms "${a_ms[*]}" "${n_ms[*]}" "${ratio[*]}"
if [ -n "${BASE_BIN:-}" ]; then
  summary "first load after a start" ms "${b_ms[*]}" "${n_ms[*]}" "${b_ratio[*]}" base
  printf 'first load after a start, the agent against the base (its ms over the agent%ss, median of %d pairs, range): %.2fx (%s)\n' \
    "'" "$TRIALS" "$(printf '%s\n' "${ab_ratio[@]}" | median)" \
    "$(printf '%s\n' "${ab_ratio[@]}" | spread)"
fi
echo

# 3. The assets in rotation, each wrk thread starting at another one.
cat >"$WORK/rotate.lua" <<EOF
local paths = {}
for line in io.lines("$WORK/paths") do paths[#paths + 1] = line end
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("start", threads * 97)
end
local n
request = function()
  n = ((n or start) % #paths) + 1
  return wrk.format("GET", paths[n])
end
EOF
wrk_once() {  # port -> "rps p99ms"
  local out
  out=$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency \
    -s "$WORK/rotate.lua" -H "Cookie: $COOKIE" "http://127.0.0.1:$1/")
  if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; exit 1; fi
  echo "$(echo "$out" | awk '/^Requests\/sec/ {print $2}') $(echo "$out" | p99_ms)"
}
start_agent "$DATA"
A_AP=$AP A_COOKIE=$COOKIE A_PID=$AGENT_PID A_FD=$AGENT_FD
if [ -n "${BASE_BIN:-}" ]; then
  # The base beside it on a copy of the stored application, idle in turn.
  cp -a "$DATA" "$DATA-base"
  cp "$DATA.key" "$DATA-base.key"
  start_agent "$DATA-base" "$BASE_BIN"
  B_AP=$AP B_COOKIE=$COOKIE B_PID=$AGENT_PID B_FD=$AGENT_FD
fi
a_rps=() a_p99=() n_rps=() n_p99=() ratio=() p99_ratio=()
b_rps=() b_p99=() b_ratio=() b_p99_ratio=()
for t in $(seq "$TRIALS"); do
  # PROFILE=<file>: a perf profile of the agent during the first trial.
  if [ -n "${PROFILE:-}" ] && [ "$t" = 1 ]; then
    perf record -g -o "$PROFILE" -p "$A_PID" -- sleep 3 2>/dev/null &
  fi
  if base_first; then read -r br bp <<<"$(COOKIE=$B_COOKIE wrk_once "$B_AP")"; fi
  read -r ar ap <<<"$(COOKIE=$A_COOKIE wrk_once "$A_AP")"
  if [ -n "${BASE_BIN:-}" ] && ! base_first; then
    read -r br bp <<<"$(COOKIE=$B_COOKIE wrk_once "$B_AP")"
  fi
  read -r nr np <<<"$(wrk_once "$HIT")"
  a_rps+=("$ar") a_p99+=("$ap") n_rps+=("$nr") n_p99+=("$np")
  ratio+=("$(div "$ar" "$nr")") p99_ratio+=("$(div "$np" "$ap")")
  base=""
  if [ -n "${BASE_BIN:-}" ]; then
    b_rps+=("$br") b_p99+=("$bp") b_ratio+=("$(div "$br" "$nr")") b_p99_ratio+=("$(div "$np" "$bp")")
    base=$(printf ' | base %.0f req/s p99 %.2f ms, %.2fx' "$br" "$bp" "${b_ratio[-1]}")
  fi
  printf 'pair %d: %d assets in rotation over %d connections: agent %.0f req/s p99 %.2f ms | nginx %.0f req/s p99 %.2f ms | %.2fx%s (load %s)\n' \
    "$t" "$ASSETS" "$CONNS" "$ar" "$ap" "$nr" "$np" "${ratio[-1]}" "$base" "$(loadavg)"
done
summary "assets in rotation" req/s "${a_rps[*]}" "${n_rps[*]}" "${ratio[*]}"
summary "assets in rotation, p99 (ratio: nginx's over the agent's)" ms "${a_p99[*]}" \
  "${n_p99[*]}" "${p99_ratio[*]}"
if [ -n "${BASE_BIN:-}" ]; then
  summary "assets in rotation" req/s "${b_rps[*]}" "${n_rps[*]}" "${b_ratio[*]}" base
  summary "assets in rotation, p99 (ratio: nginx's over the base's)" ms "${b_p99[*]}" \
    "${n_p99[*]}" "${b_p99_ratio[*]}" base
  stop_agent "$B_PID" "$B_FD"
fi
stop_agent "$A_PID" "$A_FD"
