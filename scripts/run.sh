#!/usr/bin/env bash
# Installs the packages, builds everything and starts the API server on port 8000.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/cmd/apiserver/tarnix-apiserver --insecure-port 8000 "$@"
