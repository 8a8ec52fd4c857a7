#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build the program and to test it.
# Quiet and quick when everything is already there.
#
# usage: install-deps.sh [--window] [--gui]
#   (nothing)  everything: the build, the tests and their servers, sanitizers, fuzzing
#   --window   only what ./run.sh needs to build the window and run it with its demo server
#   --gui      also xvfb-run, for a window on a machine without a display
set -euo pipefail
cd "$(dirname "$0")/.."

window_only=false
gui=false
for arg in "$@"; do
    case $arg in
    --window) window_only=true ;;
    --gui) gui=true ;;
    *)
        echo "usage: $0 [--window] [--gui]" >&2
        exit 2
        ;;
    esac
done

# The window: compiler, build tools, Qt, OpenSSL, libxml2, and the fonts it is laid out for.
packages=(cmake ninja-build g++ pkg-config qt6-base-dev libssl-dev openssl libxml2-dev
          fonts-dejavu-core fonts-liberation2 ca-certificates)
if ! $window_only; then
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev
               # Ceph's RADOS Gateway, the tests' server that checks every signature
               # (tools/rgw-launcher.sh), and the python3 that its launcher asks for free ports.
               radosgw ceph-mon ceph-osd ceph-common python3
               # the fuzz build (libFuzzer and its sanitizer runtimes) and readable sanitizer stacks
               clang libclang-rt-14-dev llvm-14)
fi
if $gui; then
    packages+=(xvfb xauth)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm usually come with the machine; Debian's npm conflicts with
# such a build, so it is only installed where no npm exists at all.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The local S3-compatible server of the demo and the tests, pinned by package-lock.json.
if [ -f package-lock.json ]; then
    stamp=node_modules/.package-lock.json
    if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
        npm ci --no-audit --no-fund --loglevel=error >/dev/null
    fi
fi
