#!/usr/bin/env bash
# Builds the program in Release and measures it over loopback against a sink server
# of its own: file transfers (the window as a user drives it, the storage client
# alone, curl, and rclone, boto3 and s3cmd where installed), checked downloads beside
# unchecked ones and one core's MD5 rate, listings, start-up, and transfers through a relay
# that caps, resets or cuts connections.
# Prints Markdown tables on stdout, progress on stderr.
#
#   bench/run.sh [--quick] [--runs N] [--sparse] [--display] [--no-peers] [--install-peers] [--dir DIR]
#                [--paged-keys N,...] [--delayed-keys N,...] [--rtt MS] [--no-delayed] [--only-paged]
#                [--only-checks] [--only-relay] [--no-relay] [--relay-connections N] [--relay-settings K=V,...]
#                [--only-folders] [--no-folders]
#
#   --quick          64 MiB only, 3 runs: a few minutes instead of about fifteen
#   --runs N         runs of each case (default 5)
#   --sparse         also move a 10 GiB sparse file up and down, for memory (needs 12 GiB of disk)
#   --display        also run the window on Xvfb with the accessibility bridge on and an AT-SPI bus
#                    (needs xvfb and at-spi2-core: ./scripts/install-deps.sh --gui, apt-get install at-spi2-core)
#   --no-peers       leave out rclone, boto3 and s3cmd
#   --install-peers  apt-get install rclone, python3-boto3 and s3cmd where missing
#   --dir DIR        where the temporary folder goes; downloads and dd write there (default: $TMPDIR or /tmp)
#   --paged-keys     keys of the loopback listings in pages of 1000 (default 1000000, 100000 with --quick)
#   --delayed-keys   keys of the listings over a delayed link between two network namespaces (default 100000);
#                    needs root, and installs Debian's vde-switch, vde2 and iputils-ping where missing
#   --rtt MS         the delayed link's round trip (default 50)
#   --no-delayed     leave out the delayed link
#   --only-paged     only the listings in pages
#   --only-checks    only one core's MD5 rate and downloads checked against their ETag beside unchecked ones
#   --only-relay     only the capped and cut connections (bench_relay): 1 GiB capped at 64 MiB/s per connection
#                    against boto3 and rclone, 256 MiB over the delayed link, resets and cut parts
#                    (--quick: 256 MiB, 64 MiB and 512 MiB, cut and reset rows once each)
#   --no-relay       leave out the capped and cut connections
#   --relay-connections N  Connections= in their s3app.ini (default 8)
#   --relay-settings K=V,...  more [SERVICE] settings of it, e.g. MultipartThreshold=64,PartSize=16
#   --only-folders   only the folders and many objects, against a Ceph RADOS Gateway of the benchmark's own
#                    (needs ceph's radosgw, ceph-mon and ceph-osd: ./scripts/install-deps.sh), beside rclone,
#                    the AWS CLI and s3cmd: 10,000 files of 4 KiB and 100 of 10 MiB up and down, 100,000 keys
#                    deleted (--quick: 1,000, 20 and 10,000)
#   --no-folders     leave out the folders and many objects
#
# BENCH_BUILD_DIR (default build-bench) and BENCH_JOBS (default 4) set the build.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BENCH_BUILD_DIR:-build-bench}
jobs=${BENCH_JOBS:-4}
pass=()
install_peers=0
delayed=1
while [ $# -gt 0 ]; do
    case "$1" in
    --install-peers) install_peers=1 ;;
    --runs | --dir | --paged-keys | --delayed-keys | --rtt | --relay-connections | --relay-settings)
        [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
        pass+=("$1" "$2")
        shift
        ;;
    --quick | --sparse | --display | --no-peers | --only-paged | --only-relay | --no-relay | --no-folders) pass+=("$1") ;;
    --only-folders)
        pass+=("$1")
        delayed=0
        ;;
    --no-delayed | --only-checks)
        pass+=("$1")
        delayed=0
        ;;
    -h | --help)
        sed -n '2,41p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "unknown option $1 (see --help)" >&2
        exit 2
        ;;
    esac
    shift
done

# The delayed link joins two network namespaces through a vde hub and a wirefilter; it needs root.
install_delayed_link() {
    [ "$delayed" = 1 ] && [ "$(id -u)" -eq 0 ] || return 0
    local missing=()
    command -v vde_switch >/dev/null || missing+=(vde-switch)
    command -v wirefilter >/dev/null || missing+=(vde2)
    command -v ping >/dev/null || missing+=(iputils-ping)
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "Installing ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

if [ "$install_peers" = 1 ]; then
    missing=()
    command -v rclone >/dev/null || missing+=(rclone)
    command -v s3cmd >/dev/null || missing+=(s3cmd)
    command -v aws >/dev/null || missing+=(awscli)
    /usr/bin/python3 -c 'import boto3' 2>/dev/null || missing+=(python3-boto3)
    if [ ${#missing[@]} -gt 0 ]; then
        sudo_cmd=()
        [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
        echo "Installing ${missing[*]}" >&2
        "${sudo_cmd[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
fi

install_delayed_link
for tool in cmake ninja openssl curl dd; do
    command -v "$tool" >/dev/null || { echo "bench/run.sh needs $tool" >&2; exit 2; }
done
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || { echo "bench/run.sh needs python3" >&2; exit 2; }

echo "Building in $build_dir (Release)" >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DS3_BUILD_TESTS=OFF -DS3_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" --parallel "$jobs" --target sink_server bench_window bench_transfer bench_xml_parse bench_relay >/dev/null

exec "$python" bench/run_bench.py --tools "$build_dir/bench" "${pass[@]}"
