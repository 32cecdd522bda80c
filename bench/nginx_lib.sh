# Shell functions the nginx-side benchmarks share. Source it, then call
# bench_start, which sets WORK (the run's scratch folder), PIDS (an array of
# processes to stop at the end) and AGENT_BIN.

# The tools the run needs; the agent (this tree's Release build in $BUILD,
# unless AGENT_BIN names another build, for paired runs of two versions); a
# scratch folder and the clean-up at exit.
bench_start() {  # name tool...
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
  if [ -z "${AGENT_BIN:-}" ]; then
    echo "building the agent (Release) in $BUILD" >&2
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_TESTS=OFF \
      -DQUILLO_SANITIZE=OFF >/dev/null
    cmake --build "$BUILD" --target quillo-agent >/dev/null
    AGENT_BIN="$BUILD/agent/quillo-agent"
  fi
  # TMPDIR=/dev/shm takes the file system out of the figures.
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillo-$name-bench-XXXXXX")
  chmod 755 "$WORK"
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

nginx_conf() {  # name workers body
  local dir="$WORK/$1"
  mkdir -p "$dir/tmp" "$dir/cache"
  chmod -R 777 "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush off;
  tcp_nodelay on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
$3
}
EOF
  echo "$dir/nginx.conf"
}

start_nginx() {  # cpus conf
  taskset -c "$1" nginx -c "$2" -e "$(dirname "$2")/error.log" &
  PIDS+=($!)
}

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  exit 1
}

div() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
# The ratios' spread: "lowest..highest".
range() { sort -g | awk '{a[NR]=$1} END {printf "%.2f..%.2f", a[1], a[NR]}'; }
# The figures' spread, as printed: "lowest..highest".
spread() { sort -g | awk '{a[NR]=$1} END {printf "%s..%s", a[1], a[NR]}'; }
now_ms() { date +%s%3N; }
# proc_stat pid: the fields of /proc/<pid>/stat after the program's name (which
# may hold spaces), so that the file's field N is word N-2 here; fails once
# the process has ended. Its times count in CLK_TCK ticks a second.
proc_stat() { local s; s=$(cat "/proc/$1/stat") && echo "${s##*) }"; }
# shellcheck disable=SC2034  # used by the benchmarks that source this file
CLK_TCK=$(getconf CLK_TCK)
# The machine's load (the 1-minute average), printed beside every figure.
loadavg() { cut -d' ' -f1 /proc/loadavg; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }


# p99 in ms from wrk's latency distribution.
p99_ms() {
  awk '$1=="99%" { v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
    if (u=="us") v/=1000; else if (u=="s") v*=1000; print v }'
}
