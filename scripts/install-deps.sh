#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libgrpc-dev libabsl-dev libc-ares-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libtomlplusplus-dev nlohmann-json3-dev libsimdjson-dev
  libcpp-httplib-dev
  libre2-dev libpcre2-dev zlib1g-dev libssl-dev
  etcd-server etcd-client
  python3 python3-prometheus-client curl procps ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The etcd-server package starts a system etcd on the default ports; tests start
# their own on free ports, so the system one is not needed.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop etcd >/dev/null 2>&1 || true; fi
echo "install-deps: installed ${missing[*]}"
