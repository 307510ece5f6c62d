#!/usr/bin/env bash
# Installs what the two builds and their tests need on a fresh Debian machine (as root).
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "setup.sh: run as root (it uses apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
packages=(
  cmake make g++ libgtest-dev libgmock-dev googletest nlohmann-json3-dev libcli11-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 python3 prometheus libbenchmark-dev valgrind
  python3-jsonschema python3-yaml prometheus-node-exporter prometheus-alertmanager clang libclang-rt-14-dev
)
if [ -t 1 ]; then
  # A person at a terminal sees apt's own progress: the packages are large and take minutes.
  apt-get update
  apt-get install -y --no-install-recommends "${packages[@]}"
else
  # In CI a log: quiet, apt's errors still go to standard error.
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi
echo "setup.sh: build tools, GoogleTest, Google Benchmark, valgrind, clang with libFuzzer, nlohmann-json, CLI11,
  mingw-w64, wine64, jsonschema, PyYAML, Prometheus, promtool, the node exporter and Alertmanager (amtool) are
  installed"
