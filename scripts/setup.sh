#!/usr/bin/env bash
# Installs everything pelmo needs to build, test and run its demo on a fresh
# Debian 12 machine. Safe to run again: it skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "==> $*"; }

apt_pkgs=(g++ make pkg-config python3-dev python3-venv tzdata
          libgtest-dev libbenchmark-dev libhowardhinnant-date-dev)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  step "creating the virtual environment .venv"
  python3 -m venv .venv
fi
step "installing the Python build and test packages into .venv (requirements-dev.txt)"
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt
