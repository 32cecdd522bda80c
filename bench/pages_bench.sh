#!/usr/bin/env bash
# Web application benchmark, run by hand: the agent (Release) in front of an
# upstream (nginx serving static files) that hosts a shell page naming 400
# hashed assets of 64 KiB each.
#
#   bench/pages_bench.sh            TRIALS=5 DURATION=10s CONNS=32 bench/pages_bench.sh
#
# 1. Warm-up: the time from a fresh shell page to the agent's log line
#    "app saved for offline use (400 files)", each trial on a new data folder.
# 2. One cached 64 KiB asset, wrk GETs: the agent answering from its store
#    (decrypting every answer) against nginx answering a proxy_cache hit of
#    the same file, in the same run. Requests/s and p99 (median of the trials).
#
# CPUs: wrk on 0-1, the upstream on 2-3, the proxy under test on 4-7.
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
ASSETS=${ASSETS:-400}

# shellcheck source=nginx_lib.sh
. "$ROOT/bench/nginx_lib.sh"
bench_start pages nginx wrk curl python3 taskset base64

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
FIRST=$(ls "$WWW/app/assets" | head -1)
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
    proxy_set_header Connection \"\"; proxy_cache bench; proxy_cache_valid 200 10m; } }")
start_nginx "$UPSTREAM_CPUS" "$UPCONF"
start_nginx "$PROXY_CPUS" "$HITCONF"
wait_port "$UP"
wait_port "$HIT"

# start_agent dir: the agent as the shell starts it; sets AP, COOKIE, AGENT_PID.
start_agent() {
  local data="$1"
  mkdir -p "$data"
  printf '{"server":"http://127.0.0.1:%s","connected":true}' "$UP" >"$data/config.json"
  local key secret
  key=$("$AGENT_BIN" --gen-key)
  secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  rm -f "$WORK/agent.in"
  mkfifo "$WORK/agent.in"
  taskset -c "$PROXY_CPUS" "$AGENT_BIN" --data-dir "$data" <"$WORK/agent.in" \
    >"$data.out" 2>"$data.err" &
  AGENT_PID=$!
  PIDS+=($AGENT_PID)
  exec 3>"$WORK/agent.in"
  printf '{"key":"%s","secret":"%s"}\n' "$key" "$secret" >&3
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
stop_agent() {
  exec 3>&-
  wait "$AGENT_PID" 2>/dev/null || true
}

now_ms() { date +%s%3N; }

# 1. Warm-up (WARMUP=0 skips it).
times=()
for t in $(seq "$([ "${WARMUP:-1}" = 0 ] && echo 0 || echo "$TRIALS")"); do
  start_agent "$WORK/warm-$t"
  line="app saved for offline use ($ASSETS files)"
  begin=$(now_ms)
  curl -s -o /dev/null -H "Cookie: $COOKIE" "http://127.0.0.1:$AP/app/"
  until grep -qF "$line" "$WORK/warm-$t.err"; do
    if [ $(($(now_ms) - begin)) -gt 60000 ]; then
      echo "no warm-up within 60 s:" >&2
      cat "$WORK/warm-$t.err" >&2
      exit 1
    fi
    sleep 0.005
  done
  times+=($(($(now_ms) - begin)))
  stop_agent
done
if [ ${#times[@]} -gt 0 ]; then
  printf '\nwarm-up of %d assets of 64 KiB: %s ms (median of %d: %s)\n' "$ASSETS" \
    "$(printf '%s\n' "${times[@]}" | median)" "$TRIALS" "${times[*]}"
fi

# 2. One cached asset: the agent from its store, nginx from its cache.
start_agent "$WORK/serve"
curl -s -o /dev/null -H "Cookie: $COOKIE" "http://127.0.0.1:$AP/app/assets/$FIRST"
curl -s -o /dev/null "http://127.0.0.1:$HIT/app/assets/$FIRST"
# The store answers now: the upstream no longer needs to be there for it.
cmp <(curl -s -H "Cookie: $COOKIE" "http://127.0.0.1:$AP/app/assets/$FIRST") \
  "$WWW/app/assets/$FIRST" || { echo "the agent's copy differs" >&2; exit 1; }

wrk_once() {  # port path -> "rps p99ms"
  local out
  out=$(taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency \
    -H "Cookie: $COOKIE" "http://127.0.0.1:$1$2")
  if echo "$out" | grep -q "Non-2xx"; then echo "$out" >&2; exit 1; fi
  echo "$(echo "$out" | awk '/^Requests\/sec/ {print $2}') $(echo "$out" | p99_ms)"
}
# Paired trials, the agent and nginx alternating, so that both see the same
# load from whatever else runs on the machine; the ratio is taken per pair.
a_rps=() a_p99=() n_rps=() n_p99=() ratio=()
for t in $(seq "$TRIALS"); do
  # PROFILE=<file>: a perf profile of the agent during the first trial.
  if [ -n "${PROFILE:-}" ] && [ "$t" = 1 ]; then
    perf record -g -o "$PROFILE" -p "$AGENT_PID" -- sleep 3 2>/dev/null &
  fi
  read -r ar ap <<<"$(wrk_once "$AP" "/app/assets/$FIRST")"
  read -r nr np <<<"$(wrk_once "$HIT" "/app/assets/$FIRST")"
  a_rps+=("$ar") a_p99+=("$ap") n_rps+=("$nr") n_p99+=("$np") ratio+=("$(div "$ar" "$nr")")
  printf 'pair %d: agent %.0f req/s p99 %.2f ms | nginx %.0f req/s p99 %.2f ms | %.2fx (load %s)\n' \
    "$t" "$ar" "$ap" "$nr" "$np" "$(div "$ar" "$nr")" "$(cut -d' ' -f1 /proc/loadavg)"
done
spread() { sort -g | awk '{a[NR]=$1} END {printf "%s..%s", a[1], a[NR]}'; }
printf '\ncached 64 KiB asset (median of %d pairs, range): agent %.0f req/s (%s), p99 %.2f ms (%s) | nginx cache hit %.0f req/s (%s), p99 %.2f ms (%s) | %.2fx (%s)\n' \
  "$TRIALS" \
  "$(printf '%s\n' "${a_rps[@]}" | median)" "$(printf '%s\n' "${a_rps[@]}" | spread)" \
  "$(printf '%s\n' "${a_p99[@]}" | median)" "$(printf '%s\n' "${a_p99[@]}" | spread)" \
  "$(printf '%s\n' "${n_rps[@]}" | median)" "$(printf '%s\n' "${n_rps[@]}" | spread)" \
  "$(printf '%s\n' "${n_p99[@]}" | median)" "$(printf '%s\n' "${n_p99[@]}" | spread)" \
  "$(printf '%s\n' "${ratio[@]}" | median)" "$(printf '%s\n' "${ratio[@]}" | spread)"
stop_agent
