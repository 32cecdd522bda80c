#!/usr/bin/env bash
# Cold start benchmark, run by hand: the time from launching the desktop shell
# (quillo-desktop, Release) until the web application's page is painted, with
# the document server down, so that the page and its assets come from the
# agent's stored offline copy; beside it WebKit's own MiniBrowser painting the
# same page (a) from nginx on localhost and (b) as a local file. Each trial
# launches the three in turn (shell, MiniBrowser-nginx, MiniBrowser-file);
# every figure is printed with the load average (/proc/loadavg), then the
# medians of the trials and the ratios (MiniBrowser's time over the shell's:
# 1.0 or more would mean that the shell is as fast).
#
#   bench/launch_bench.sh            TRIALS=5 ASSETS=40 bench/launch_bench.sh
#
# SHELL_BIN=<a Release quillo-desktop> (with its quillo-agent beside it)
# measures that build; otherwise this tree's Release build in $BUILD, built
# when missing. KEEP=<folder> keeps the run's logs there. SHELL_SIZE=<w>x<h>
# opens the shell's window at that inner size (its saved window state) instead
# of its default 1280x820, e.g. MiniBrowser's (each report names the page's
# view size, "view=").
#
# "Painted": the page's own script, at the second animation frame after its
# load event (the frame that showed the loaded page has been drawn), sends its
# clock and its Navigation Timing to a listener of the benchmark's; all three
# load the same page with the same script. The figure is that clock minus the
# moment the benchmark launched the program.
#
# Where the shell's time goes, per launch (ms from the launch): the keychain's
# answer (the stand-in Secret Service logs the call), the agent's spawn (a
# small launcher beside the shell, in the agent's place, notes the time and
# execs the real agent), the ready line (the shell's log line "agent ready",
# stamped as it is written) and the agent's line of its stored application
# read into memory, the window's navigation to the enter URL, the enter
# redirect answered, the application page's answer begun (the load commits)
# and ended, DOMContentLoaded, the load event, the paint; for all three the
# start of WebKit's network and web processes (/proc, in 10 ms ticks). The
# shell itself logs no page loads, so those come from the page's Navigation
# Timing.
#
# Each launch starts with an empty WebKit cache (its own XDG_CACHE_HOME, the
# shader cache kept), so that every asset is read from the agent, nginx or
# the files. One untimed round goes first, to warm the system's file cache.
#
# CPUs: the benchmark, its listener and the X server on 0-1 (X on
# XVFB_CPUS), the upstream of the warm-up on 2-3, the program under test
# (with its agent or its nginx, and WebKit's processes) on 4-7.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
TRIALS=${TRIALS:-3}
ASSETS=${ASSETS:-40}
BENCH_CPUS=${BENCH_CPUS:-0-1}
XVFB_CPUS=${XVFB_CPUS:-0-1}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2-3}
LAUNCH_CPUS=${LAUNCH_CPUS:-4-7}
# The longest wait for one launch to paint, and for a program to end.
PAINT_LIMIT_S=${PAINT_LIMIT_S:-60}
MINIBROWSER=${MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}
SECRET_SERVICE="$ROOT/shell/tests/gtk/secret_service.py"
IDENT=io.quillo.desktop

taskset -cp "$BENCH_CPUS" $$ >/dev/null

if [ -z "${SHELL_BIN:-}" ]; then
  SHELL_BIN="$BUILD/shell/quillo-desktop"
  if [ ! -x "$SHELL_BIN" ] || [ ! -x "$BUILD/agent/quillo-agent" ]; then
    echo "building the shell and the agent (Release) in $BUILD" >&2
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BENCH=ON \
      -DQUILLO_TESTS=OFF >/dev/null
    cmake --build "$BUILD" --target quillo-agent quillo-desktop >/dev/null
  fi
fi
AGENT_BIN=$(readlink -f "$(dirname "$SHELL_BIN")/quillo-agent")

# shellcheck source=nginx_lib.sh
. "$ROOT/bench/nginx_lib.sh"
bench_start launch nginx curl python3 taskset Xvfb cc "$MINIBROWSER"
[ -x /usr/bin/python3 ] || { echo "missing: /usr/bin/python3 (with python3-gi)" >&2; exit 1; }

# Each line of standard input with the time it was read (epoch ms) in front.
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$line"; done
}
# wait_for seconds command...: runs the command every 10 ms until it succeeds
# or the time is up (status 1).
wait_for() {
  local limit=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$limit" ] || return 1
    sleep 0.01
  done
}
# stop_pid pid: TERM, then KILL after 5 s; returns once the process is gone.
gone() { ! kill -0 "$1" 2>/dev/null; }
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait_for 5 gone "$1" || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# forget_pid pid: a process that has ended leaves PIDS, so that the clean-up
# never signals another process given its number since.
forget_pid() {
  local p kept=()
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  PIDS=("${kept[@]}")
}

# The X server and the session bus of the whole run.
mkdir -p "$WORK/run"
chmod 700 "$WORK/run"
exec {XFD}>"$WORK/display"
taskset -c "$XVFB_CPUS" Xvfb -displayfd "$XFD" -screen 0 1920x1080x24 -nolisten tcp \
  >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec {XFD}>&-
wait_for 10 test -s "$WORK/display" || { echo "no X server" >&2; exit 1; }
DISPLAY=":$(cat "$WORK/display")"
export DISPLAY
dbus-daemon --session --nofork --print-address=1 >"$WORK/bus" 2>"$WORK/bus.err" &
PIDS+=($!)
wait_for 10 test -s "$WORK/bus" || { echo "no session bus" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$WORK/bus")
export DBUS_SESSION_BUS_ADDRESS
unset WAYLAND_DISPLAY

# The shell's HOME, kept across its launches (its data folder holds the
# agent's stored application); WebKit's cache is new for every launch.
SHOME="$WORK/shell-home"
mkdir -p "$SHOME/run"
chmod 700 "$SHOME/run"
DATA="$SHOME/.local/share/$IDENT/agent"
mkdir -p "$DATA"
export MESA_SHADER_CACHE_DIR="$WORK/shader-cache"
if [ -n "${SHELL_SIZE:-}" ]; then
  mkdir -p "$SHOME/.config/$IDENT"
  printf '{"main":{"width":%d,"height":%d,"x":0,"y":0,"maximized":false}}' "${SHELL_SIZE%x*}" \
    "${SHELL_SIZE#*x}" >"$SHOME/.config/$IDENT/.window-state.json"
fi

LISTEN=$(freeport)
UP=$(freeport)
NG=$(freeport)

# The application: a shell page naming ASSETS hashed assets (scripts of 6 to
# 96 KiB, deferred, style sheets, two images), as a built single-page
# application is, with the paint report at its end. Classic scripts, not
# modules: a file page may not run module scripts (they need CORS). Relative names, so that the file page
# finds them too.
WWW="$WORK/www"
mkdir -p "$WWW/app/assets"
hash_of() { printf '%08x' "$(($1 * 2654435761 % 4294967296))"; }
{
  printf '<!doctype html>\n<html lang="en"><head><meta charset="utf-8">\n'
  printf '<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>Quillo</title>\n'
  sizes=(6 12 24 48 96 8 16 32)
  for i in $(seq 0 $((ASSETS - 1))); do
    h=$(hash_of "$i")
    if [ $((i % 4)) = 3 ] && [ $((ASSETS - i)) -gt 2 ]; then
      name="style$i-$h.css"
      for j in $(seq 0 $(((sizes[i % 8] << 10) / 64))); do
        printf '.c%d-%d{color:#%06x;margin:%dpx;padding:0 %dpx;border-radius:%dpx}\n' \
          "$i" "$j" "$(((i * 7919 + j * 104729) % 16777216))" $((j % 9)) $((j % 13)) $((j % 5))
      done >"$WWW/app/assets/$name"
      printf '<link rel="stylesheet" href="assets/%s">\n' "$name"
    elif [ $((ASSETS - i)) -le 2 ]; then
      name="icon$i-$h.svg"
      printf '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M4 4h16v16H4z" fill="#%06x"/></svg>\n' \
        "$((i * 99991 % 16777216))" >"$WWW/app/assets/$name"
    else
      name="chunk$i-$h.js"
      {
        printf 'globalThis.__scripts = (globalThis.__scripts || 0) + 1;\nvar data%d = "' "$i"
        head -c $(((sizes[i % 8] << 10) * 3 / 4)) /dev/urandom | base64 -w 0
        printf '";\n'
      } >"$WWW/app/assets/$name"
      printf '<script defer src="assets/%s"></script>\n' "$name"
    fi
  done
  printf '</head><body>\n<header><h1>Documents</h1>'
  for i in $(seq $((ASSETS - 2)) $((ASSETS - 1))); do
    [ "$i" -ge 0 ] && printf '<img src="assets/icon%d-%s.svg" width="24" height="24" alt="">' "$i" "$(hash_of "$i")"
  done
  printf '</header>\n<main><ul>\n'
  for i in $(seq 50); do printf '<li class="c3-%d">Document %d: quarterly notes</li>\n' "$i" "$i"; done
  printf '</ul></main>\n'
  cat <<EOF
<script>
(function () {
  function report() {
    var t = performance.now(), n = performance.getEntriesByType("navigation")[0] || {}, fcp = null;
    var last = null;
    performance.getEntriesByType("resource").forEach(function (e) {
      if (e.responseEnd <= n.loadEventStart && (!last || e.responseEnd > last.responseEnd)) last = e;
    });
    performance.getEntriesByType("paint").forEach(function (p) {
      if (p.name === "first-contentful-paint") fcp = p.startTime;
    });
    var r = {origin: performance.timeOrigin, paint: t, redirectStart: n.redirectStart,
             redirectEnd: n.redirectEnd, fetchStart: n.fetchStart, responseStart: n.responseStart,
             responseEnd: n.responseEnd, domInteractive: n.domInteractive,
             dcl: n.domContentLoadedEventEnd, load: n.loadEventEnd, fcp: fcp,
             resources: performance.getEntriesByType("resource").length,
             scripts: globalThis.__scripts || 0, view: innerWidth + "x" + innerHeight,
             lastName: last && last.name.replace(/^.*\//, ""), lastEnd: last && last.responseEnd,
             url: location.href};
    document.title = "painted";
    navigator.sendBeacon("http://127.0.0.1:$LISTEN/painted", JSON.stringify(r));
  }
  addEventListener("load", function () {
    requestAnimationFrame(function () { requestAnimationFrame(report); });
  });
})();
</script>
</body></html>
EOF
} >"$WWW/app/index.html"
chmod -R a+rX "$WWW"
scripts=("$WWW"/app/assets/*.js)
SCRIPTS=${#scripts[@]}

# The listener of the paint reports: one line per report, "arrival-ms json".
cat >"$WORK/listen.py" <<'EOF'
import http.server, sys, time
out = open(sys.argv[2], "a", buffering=1)
class Report(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        out.write("%.3f %s\n" % (time.time() * 1000, body.decode("utf-8", "replace")))
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Report).serve_forever()
EOF
REPORTS="$WORK/reports"
: >"$REPORTS"
python3 "$WORK/listen.py" "$LISTEN" "$REPORTS" &
PIDS+=($!)

# The upstream of the warm-up (the document server, stopped before the
# trials) and the nginx that MiniBrowser loads the page from.
UPCONF=$(nginx_conf upstream 2 "  server { listen 127.0.0.1:$UP; root $WWW;
    types { text/html html; text/javascript js; text/css css; image/svg+xml svg; }
    location /app/ { try_files \$uri /app/index.html; }
    location /app/assets/ { add_header Cache-Control 'public, max-age=31536000, immutable'; } }")
NGCONF=$(nginx_conf local 2 "  server { listen 127.0.0.1:$NG; root $WWW;
    types { text/html html; text/javascript js; text/css css; image/svg+xml svg; }
    location /app/ { try_files \$uri /app/index.html; }
    location /app/assets/ { add_header Cache-Control 'public, max-age=31536000, immutable'; } }")
taskset -c "$UPSTREAM_CPUS" nginx -c "$UPCONF" -e "$(dirname "$UPCONF")/error.log" &
UP_PID=$!
PIDS+=("$UP_PID")
start_nginx "$LAUNCH_CPUS" "$NGCONF"
wait_port "$UP"
wait_port "$NG"

# The warm-up: the agent alone on the shell's data folder, as the shell starts
# it, fetches the page from the upstream and stores the application.
printf '{"server":"http://127.0.0.1:%s","connected":true}' "$UP" >"$DATA/config.json"
KEY=$("$AGENT_BIN" --gen-key)
secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkfifo "$WORK/warm.in"
taskset -c "$LAUNCH_CPUS" "$AGENT_BIN" --data-dir "$DATA" <"$WORK/warm.in" \
  >"$WORK/warm.out" 2>"$WORK/warm.err" &
WARM_PID=$!
PIDS+=("$WARM_PID")
exec {WARM_FD}>"$WORK/warm.in"
printf '{"key":"%s","secret":"%s"}\n' "$KEY" "$secret" >&"$WARM_FD"
wait_for 10 grep -q QUILLO_AGENT_READY "$WORK/warm.out" || { cat "$WORK/warm.err" >&2; exit 1; }
AP=$(sed -n 's/^QUILLO_AGENT_READY .*"port":\([0-9]*\).*/\1/p' "$WORK/warm.out")
COOKIE=$(curl -s -D - -o /dev/null "http://127.0.0.1:$AP/__desktop/enter?k=$secret&to=/app/" |
  sed -n 's/^Set-Cookie: \(quillo_desktop=[0-9a-f]*\).*/\1/p')
[ -n "$COOKIE" ] || { echo "no session cookie" >&2; exit 1; }
curl -s -o /dev/null -H "Cookie: $COOKIE" "http://127.0.0.1:$AP/app/"
if ! wait_for 60 grep -qF "app saved for offline use ($ASSETS files)" "$WORK/warm.err"; then
  echo "no warm-up within 60 s:" >&2
  cat "$WORK/warm.err" >&2
  exit 1
fi
exec {WARM_FD}>&-
wait_for 10 gone "$WARM_PID" || { echo "the warm-up agent did not stop" >&2; exit 1; }
wait "$WARM_PID" 2>/dev/null || true
forget_pid "$WARM_PID"
# The document server is down from now on.
kill -QUIT "$UP_PID"
wait "$UP_PID" 2>/dev/null || true
forget_pid "$UP_PID"
if curl -s -o /dev/null "http://127.0.0.1:$UP/"; then echo "the server still answers" >&2; exit 1; fi

# The cache key in a stand-in Secret Service, which stamps each call it logs.
mkfifo "$WORK/secrets.in"
/usr/bin/python3 "$SECRET_SERVICE" --item "$KEY" <"$WORK/secrets.in" > >(stamp >"$WORK/secrets.log") \
  2>"$WORK/secrets.err" &
PIDS+=($!)
# shellcheck disable=SC2034  # held open: its end would stop the Secret Service
exec {SS_FD}>"$WORK/secrets.in"
wait_for 10 grep -q serving "$WORK/secrets.log" || { cat "$WORK/secrets.err" >&2; exit 1; }

# The shell as installed, with a launcher in the agent's place that notes the
# time of each spawn ("epoch-us pid") and execs the real agent.
BIN="$WORK/bin"
mkdir -p "$BIN"
cp "$(readlink -f "$SHELL_BIN")" "$BIN/quillo-desktop"
cat >"$WORK/spawn_note.c" <<'EOF'
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  struct timeval tv;
  gettimeofday(&tv, NULL);
  FILE* f = fopen(NOTES, "a");
  if (f) {
    fprintf(f, "%lld %d\n", (long long)tv.tv_sec * 1000000 + tv.tv_usec, (int)getpid());
    fclose(f);
  }
  execv(AGENT, argv);
  perror(AGENT);
  return 127;
}
EOF
cc -O2 -DNOTES="\"$WORK/spawns\"" -DAGENT="\"$AGENT_BIN\"" "$WORK/spawn_note.c" -o "$BIN/quillo-agent"
: >"$WORK/spawns"

# The values of the last report for a launch begun at t0 (epoch us), as
# "name=ms" pairs relative to t0.
report_fields() {  # t0
  tail -1 "$REPORTS" | python3 -c '
import json, sys
t0 = float(sys.argv[1]) / 1000
arrival, body = sys.stdin.read().split(" ", 1)
r = json.loads(body)
o = r["origin"] - t0
def at(k):
    v = r.get(k)
    return "-" if v is None else "%.1f" % (o + v)
print("painted=%.1f nav=%.1f redirect=%s commit=%s response=%s dcl=%s load=%s fcp=%s late=%.1f res=%d scripts=%d view=%s lastres=%s"
      % (o + r["paint"], o, at("redirectEnd") if r.get("redirectEnd") else "-",
         at("responseStart"), at("responseEnd"), at("dcl"), at("load"), at("fcp"),
         float(arrival) - t0 - o - r["paint"], r["resources"], r["scripts"], r["view"],
         "-" if not r.get("lastName") else "%s@%.1f" % (r["lastName"], o + r["lastEnd"])))
' "$1"
}
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# The program's children now (WebKit's web and network processes, the
# agent) and when each started, in ms after the program itself (the kernel
# counts in ticks: 10 ms): "web=a,b net=c agent=d".
TICK_MS=$((1000 / CLK_TCK))
started_at() { local stat; stat=$(proc_stat "$1") && cut -d' ' -f20 <<<"$stat"; }
children_started() {  # pid
  local base c name tick web="" net="" agent=""
  base=$(started_at "$1") || return 0
  for c in $(pgrep -P "$1"); do
    name=$(cat "/proc/$c/comm" 2>/dev/null) || continue
    tick=$(started_at "$c") || continue
    case $name in
      WebKitWebProces*) web+="${web:+,}$(((tick - base) * TICK_MS))" ;;
      WebKitNetwork*) net+="${net:+,}$(((tick - base) * TICK_MS))" ;;
      quillo-agent*) agent+="${agent:+,}$(((tick - base) * TICK_MS))" ;;
    esac
  done
  printf 'webproc=%s netproc=%s agentproc=%s' "${web:--}" "${net:--}" "${agent:--}"
}
reports_beyond() { [ "$(wc -l <"$REPORTS")" -gt "$1" ]; }
# launch kind trial: one launch until its paint report; sets FIELDS. The
# shell's launch also sets STEPS (its log's steps, ms from the launch).
launch() {
  local kind=$1 t=$2 url pid t0 before dir="$WORK/$1-$2"
  mkdir -p "$dir/cache"
  before=$(wc -l <"$REPORTS")
  case $kind in
    shell)
      local spawns
      spawns=$(wc -l <"$WORK/spawns")
      t0=${EPOCHREALTIME/./}
      HOME="$SHOME" XDG_DATA_HOME="$SHOME/.local/share" XDG_CONFIG_HOME="$SHOME/.config" \
        XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$SHOME/run" \
        taskset -c "$LAUNCH_CPUS" "$BIN/quillo-desktop" > >(stamp >"$dir/log") 2>"$dir/err" &
      pid=$!
      ;;
    nginx | file)
      [ "$kind" = nginx ] && url="http://127.0.0.1:$NG/app/" || url="file://$WWW/app/index.html"
      mkdir -p "$dir/home/run"
      chmod 700 "$dir/home/run"
      t0=${EPOCHREALTIME/./}
      HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" \
        XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/home/run" \
        taskset -c "$LAUNCH_CPUS" "$MINIBROWSER" "$url" >"$dir/log" 2>"$dir/err" &
      pid=$!
      ;;
  esac
  if ! wait_for "$PAINT_LIMIT_S" reports_beyond "$before"; then
    echo "$kind: no paint within $PAINT_LIMIT_S s; its log:" >&2
    if [ -n "${KEEP:-}" ]; then
      mkdir -p "$KEEP"
      /usr/bin/import -window root "$KEEP/$kind-$t-screen.png" 2>/dev/null || true
      cp -r "$dir" "$WORK/reports" "$WORK/secrets.log" "$KEEP/" 2>/dev/null || true
    fi
    stop_pid "$pid"
    cat "$dir/log" "$dir/err" >&2
    exit 1
  fi
  FIELDS="$(report_fields "$t0") $(children_started "$pid")"
  if [ "$kind" = shell ]; then
    local agent_pid
    agent_pid=$(sed -n "$((spawns + 1))p" "$WORK/spawns" | cut -d' ' -f2)
    STEPS=$(awk -v t0="$((t0 / 1000)).$(printf '%03d' $((t0 % 1000)))" -v spawned="$(sed -n "$((spawns + 1))p" "$WORK/spawns" | cut -d' ' -f1)" '
      FNR == 1 { file++ }
      file == 1 && / GetSecret/ { s = $1 / 1000 }  # the keychain log: every call of the run
      file == 2 && /agent ready on/ && !ready { ready = $1 / 1000 }
      file == 2 && /app read from the store into memory/ && !prep { prep = $1 / 1000 }
      END {
        key = "-"; if (s != "" && s >= t0) key = sprintf("%.1f", s - t0)
        printf "keychain=%s spawn=%.1f ready=%.1f", key, spawned / 1000 - t0, ready - t0
        if (prep) printf " inmemory=%.1f", prep - t0
      }' "$WORK/secrets.log" "$dir/log")
    stop_pid "$pid"
    [ -n "$agent_pid" ] && { wait_for 10 gone "$agent_pid" || kill -KILL "$agent_pid" 2>/dev/null || true; }
  else
    stop_pid "$pid"
  fi
  # WebKit's processes end with the program that started them.
  sleep 0.5
}

# One untimed round, then the trials.
for kind in shell nginx file; do launch "$kind" 0; done
printf 'cold start until the application page is painted (%d assets: %d scripts; ms from the launch)\n' \
  "$ASSETS" "$SCRIPTS"
s_ms=() n_ms=() f_ms=() rn=() rf=() s_steps=() n_steps=() f_steps=()
for t in $(seq "$TRIALS"); do
  launch shell "$t"
  sm=$(field "$FIELDS" painted) sload=$(loadavg)
  s_steps+=("$STEPS $FIELDS")
  launch nginx "$t"
  nm=$(field "$FIELDS" painted) nload=$(loadavg)
  n_steps+=("$FIELDS")
  launch file "$t"
  fm=$(field "$FIELDS" painted) fload=$(loadavg)
  f_steps+=("$FIELDS")
  s_ms+=("$sm") n_ms+=("$nm") f_ms+=("$fm")
  rn+=("$(div "$nm" "$sm")") rf+=("$(div "$fm" "$sm")")
  printf 'trial %d: shell %s ms (load %s) | MiniBrowser-nginx %s ms (load %s) | MiniBrowser-file %s ms (load %s) | file/shell %.2fx\n' \
    "$t" "$sm" "$sload" "$nm" "$nload" "$fm" "$fload" "${rf[-1]}"
done
med() { tr ' ' '\n' <<<"$1" | grep . | median; }
rng() { tr ' ' '\n' <<<"$1" | grep . | spread; }
printf '\nmedians of %d trials (range): shell %s ms (%s) | MiniBrowser-nginx %s ms (%s) | MiniBrowser-file %s ms (%s) (load now %s)\n' \
  "$TRIALS" "$(med "${s_ms[*]}")" "$(rng "${s_ms[*]}")" "$(med "${n_ms[*]}")" "$(rng "${n_ms[*]}")" \
  "$(med "${f_ms[*]}")" "$(rng "${f_ms[*]}")" "$(loadavg)"
printf 'ratios, MiniBrowser time over the shell%ss (median, range): file %.2fx (%s) | nginx %.2fx (%s)\n' \
  "'" "$(med "${rf[*]}")" "$(tr ' ' '\n' <<<"${rf[*]}" | range)" "$(med "${rn[*]}")" \
  "$(tr ' ' '\n' <<<"${rn[*]}" | range)"

# Where the time goes: each step in ms from the launch, median (range).
step_of() {  # step record...
  local step=$1 rec vals=""
  shift
  for rec in "$@"; do vals+="$(field "$rec" "$step") "; done
  vals=$(tr ' ' '\n' <<<"$vals" | grep -v '^-\?$' | tr '\n' ' ' || true)
  if [ -n "$vals" ]; then printf '%s (%s)' "$(med "$vals")" "$(rng "$vals")"; else printf -- -; fi
}
printf '\nsteps, ms from the launch (median of %d trials, range):\n' "$TRIALS"
printf '  %-9s %-24s %-24s %-24s\n' step shell MiniBrowser-nginx MiniBrowser-file
for step in netproc webproc keychain spawn agentproc ready inmemory nav redirect commit response dcl load fcp painted; do
  printf '  %-9s %-24s %-24s %-24s\n' "$step" "$(step_of "$step" "${s_steps[@]}")" \
    "$(step_of "$step" "${n_steps[@]}")" "$(step_of "$step" "${f_steps[@]}")"
done
for t in $(seq "$TRIALS"); do
  printf '  shell, trial %d: %s\n' "$t" "${s_steps[t - 1]}"
  printf '  MiniBrowser-nginx, trial %d: %s\n' "$t" "${n_steps[t - 1]}"
  printf '  MiniBrowser-file, trial %d: %s\n' "$t" "${f_steps[t - 1]}"
done
cat <<'EOF'
  (netproc, webproc: WebKit's network and web processes started, in 10 ms ticks after the
   program; keychain: the Secret Service answered the shell; spawn: the agent was exec'd;
   agentproc: the agent's start as the kernel counts it; ready: the shell logged the ready line;
   inmemory: the agent logged its stored application read into memory; nav: the window began
   loading the page (for the shell: the enter URL); redirect: the enter redirect answered;
   commit/response: the page's answer began/ended; dcl, load: their events ended; fcp: first
   contentful paint; painted: the second frame after the load; late: the report's arrival
   after the paint; lastres: the resource whose answer ended last before the load event)
EOF
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  cp -r "$WORK"/shell-[0-9]* "$WORK"/nginx-* "$WORK"/file-* "$WORK/reports" "$WORK/secrets.log" \
    "$WORK/spawns" "$KEEP/" 2>/dev/null || true
  echo "logs kept in $KEEP"
fi
