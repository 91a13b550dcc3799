#!/usr/bin/env bash
# Installs the packages, builds everything and starts the API server on port 8000.
#
# Without VORLAN_SERVER the server runs against the local sandbox (stand-ins for vorlan, its ingress
# and S3 on 127.0.0.1:9090-9092 with a few member clusters). To use a real vorlan instead:
#   VORLAN_SERVER=vorlan-apiserver.vorlan-system:80 VORLAN_INGRESS=vorlan-ingress.vorlan-system:80 bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BIN=./build
if [ -n "${VORLAN_SERVER:-}" ]; then
  exec "$BIN/cmd/apiserver/tarnix-apiserver" --insecure-port 8000 \
    --vorlan-server "$VORLAN_SERVER" --vorlan-ingress-server "${VORLAN_INGRESS:-}" "$@"
fi

"$BIN/testsupport/sandbox/tarnix-sandbox" --vorlan-port=9090 --ingress-port=9091 --s3-port=9092 &
sandbox=$!
trap 'kill "$sandbox" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/9091) 2>/dev/null; then break; fi
  sleep 0.1
done
"$BIN/cmd/apiserver/tarnix-apiserver" --insecure-port 8000 \
  --vorlan-server 127.0.0.1:9090 --vorlan-ingress-server 127.0.0.1:9091 "$@"
