#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing tarnix needs.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl
  protobuf-compiler libprotobuf-dev libprotoc-dev libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
  libabsl-dev libre2-dev libc-ares-dev zlib1g-dev libsystemd-dev
  libboost-dev libboost-system-dev
  nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev libtoml11-dev libcli11-dev libinih-dev
  libcurl4-openssl-dev libssl-dev libhowardhinnant-date-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-botocore
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
