#!/usr/bin/env bash
# Requests per second of a plain route of the platform server against nginx answering
# `return 200` with the same body, over HTTP/1.1 (wrk) and over HTTP/2 with prior
# knowledge (h2load, nginx with `listen ... http2`). Both servers are pinned to the same
# cores, the load generator runs on the others, everything on loopback.
#   bench/http_server.sh   (uses ./build; DURATION, ROUNDS, CONNS, SERVER_CPUS, CLIENT_CPUS,
#                           PROTOCOLS="h1 h2", H2_STREAMS per connection, BIN to compare builds)
# The two servers are measured in alternation, ROUNDS times each, and the medians are
# compared, so that a change in the machine's background load affects both alike.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-3}"
CONNS="${CONNS:-64}"
SERVER_CPUS="${SERVER_CPUS:-0-3}"
CLIENT_CPUS="${CLIENT_CPUS:-4-7}"
SERVER_WORKERS="${SERVER_WORKERS:-4}"
WRK_THREADS="${WRK_THREADS:-4}"
PROTOCOLS="${PROTOCOLS:-h1 h2}"
H2_STREAMS="${H2_STREAMS:-10}"

BIN="${BIN:-$BUILD/bench/zarvex_http_server_bench}"
if [[ ! -x "$BIN" ]]; then
  cmake --build "$BUILD" -j4 --target zarvex_http_server_bench
fi
for tool in nginx wrk h2load taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "server on port $1 did not start" >&2; exit 1
}
measure_h1() {  # URL -> requests per second
  taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" "$1" | tee "$WORK/wrk.out" >&2
  awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.out"
}
measure_h2() {  # URL -> requests per second (h2c with prior knowledge, H2_STREAMS per connection)
  taskset -c "$CLIENT_CPUS" h2load -t"$WRK_THREADS" -c"$CONNS" -m"$H2_STREAMS" -D"${DURATION%s}" "$1" \
    | grep -E '^(finished|requests|status codes)' | tee "$WORK/h2load.out" >&2
  awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i == "req/s,") print $(i-1)}' "$WORK/h2load.out"
}

# nginx, one worker per server core.
NGINX_PORT="$(free_port)"
NGINX_H2_PORT="$(free_port)"
mkdir -p "$WORK/nginx/logs"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $SERVER_WORKERS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    location / { default_type text/plain; return 200 "hello world"; }
  }
  server {
    listen 127.0.0.1:$NGINX_H2_PORT http2 reuseport;
    location / { default_type text/plain; return 200 "hello world"; }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/logs/error.log" &
PIDS+=($!)
wait_port "$NGINX_PORT"

ZARVEX_PORT="$(free_port)"
taskset -c "$SERVER_CPUS" "$BIN" "$ZARVEX_PORT" "$SERVER_WORKERS" &
PIDS+=($!)
wait_port "$ZARVEX_PORT"

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
for proto in $PROTOCOLS; do
  nginx_port="$NGINX_PORT"
  [[ "$proto" == h2 ]] && nginx_port="$NGINX_H2_PORT"
  : > "$WORK/nginx.$proto.rps"
  : > "$WORK/zarvex.$proto.rps"
  for round in $(seq "$ROUNDS"); do
    echo "== $proto round $round: nginx (return 200) ==" >&2
    "measure_$proto" "http://127.0.0.1:$nginx_port/plain" >> "$WORK/nginx.$proto.rps"
    echo "== $proto round $round: zarvex server (GET /plain) ==" >&2
    "measure_$proto" "http://127.0.0.1:$ZARVEX_PORT/plain" >> "$WORK/zarvex.$proto.rps"
  done
done
for proto in $PROTOCOLS; do
  NGINX_RPS="$(median < "$WORK/nginx.$proto.rps")"
  ZARVEX_RPS="$(median < "$WORK/zarvex.$proto.rps")"
  echo "$proto nginx:  $NGINX_RPS requests/s (median of $ROUNDS runs: $(tr '\n' ' ' < "$WORK/nginx.$proto.rps"))"
  echo "$proto zarvex: $ZARVEX_RPS requests/s (median of $ROUNDS runs: $(tr '\n' ' ' < "$WORK/zarvex.$proto.rps"))"
  awk -v p="$proto" -v z="$ZARVEX_RPS" -v n="$NGINX_RPS" 'BEGIN { printf "%s ratio zarvex/nginx: %.3f\n", p, z / n }'
done
