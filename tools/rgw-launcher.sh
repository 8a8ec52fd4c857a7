#!/usr/bin/env bash
# Starts a Ceph RADOS Gateway on this machine alone, for the tests and the demo:
# a gateway that checks every signature, unlike s3rver.
#
#   rgw-launcher.sh --directory DIR [--port N] [--cert FILE --key FILE [--ssl-port N]]
#                   [--max-put-size BYTES] [--store-bytes BYTES]
#
# One monitor, one OSD that keeps its objects in memory, no manager, and the
# gateway on 127.0.0.1 (plain http; https too, given a certificate and its key).
# Port 0, the default, picks a free port. Everything lives under DIR.
# --store-bytes sets how much the OSD's memory store may hold (memstore_device_bytes,
# 1 GiB by default): a full store stops taking writes.
# --max-put-size lowers what one PUT may carry (rgw_max_put_size, 5 GiB by
# default), so that a small file can show what a too large one meets.
#
# Once the gateway answers, it prints
#   ACCESS_KEY <id>
#   SECRET_KEY <secret>
#   SSL_PORT <n>        (only with --cert)
#   PORT <n>            (always the last line)
# for a user it made. Then it reads commands from stdin, one a line:
#   user <name>         makes a user whose key id is <name> (lower case, so it
#                       can prefix a bucket name); answers "USER <name> <secret>"
#                       or "ERROR <text>"
# It stops every daemon it started when it receives SIGTERM or SIGINT, or when
# its stdin is closed (so it never outlives a parent that reads it).
set -euo pipefail

DemoAccessKey=rgwdemokey
DemoSecretKey=rgwdemosecret
StartSeconds=90

directory=""
port=0
ssl_port=0
cert=""
key=""
max_put_size=""
store_bytes=""

fail() {
    echo "rgw-launcher: $*" >&2
    exit 1
}

while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || fail "missing value for $1"
    case "$1" in
        --directory) directory=$2 ;;
        --port) port=$2 ;;
        --ssl-port) ssl_port=$2 ;;
        --cert) cert=$2 ;;
        --key) key=$2 ;;
        --max-put-size) max_put_size=$2 ;;
        --store-bytes) store_bytes=$2 ;;
        *) fail "unknown option: $1" ;;
    esac
    shift 2
done
[ -n "$directory" ] || fail "--directory is required"
for value in "$port" "$ssl_port"; do
    if [[ ! "$value" =~ ^[0-9]+$ ]] || [ "$value" -gt 65535 ]; then
        fail "bad port: $value"
    fi
done
for value in "$max_put_size" "$store_bytes"; do
    if [ -n "$value" ] && [[ ! "$value" =~ ^[0-9]+$ ]]; then
        fail "bad size: $value"
    fi
done
if [[ -n "$cert" && -z "$key" || -z "$cert" && -n "$key" ]]; then
    fail "--key and --cert go together"
fi
for tool in ceph-authtool monmaptool ceph-mon ceph-osd ceph radosgw radosgw-admin python3; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs radosgw, ceph-mon, ceph-osd and ceph-common)"
done

mkdir -p "$directory"
directory=$(cd "$directory" && pwd)
if [ -n "$cert" ]; then
    cert=$(realpath "$cert")
    key=$(realpath "$key")
fi
# The gateway's frontend line splits on blanks, so no path in it may hold one.
case "$directory$cert$key" in *[[:space:]]*) fail "paths must not contain blanks" ;; esac

conf="$directory/ceph.conf"
pids=()

# Three free ports, each different: all are held until all are chosen.
free_ports() {
    python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))'
}

new_uuid() {
    cat /proc/sys/kernel/random/uuid
}

# A zombie still answers kill -0, so "gone" also means "ended, not yet reaped".
gone() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ]
}

# Whether $1 is still a child of this script (ended or not): a daemon that ended
# on its own is reaped by the shell at once, and its pid may soon be another
# process's, which must never be signalled.
ours() {
    local stat rest
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # After the command's closing parenthesis: the state, then the parent's pid.
    rest=${stat##*) }
    rest=${rest#* }
    [ "${rest%% *}" = "$$" ]
}

# The gateway first, then the OSD, then the monitor: a gateway whose OSD has
# gone waits for it instead of ending. Each gets SIGTERM, and SIGKILL when it
# is still there after five seconds.
stop_daemons() {
    local i pid deadline
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        ! ours "$pid" || kill -TERM "$pid" 2>/dev/null || true
        deadline=$((SECONDS + 5))
        while ! gone "$pid" && [ "$SECONDS" -lt "$deadline" ]; do
            sleep 0.05
        done
        ! ours "$pid" || kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}

show_logs() {
    local log
    for log in "$directory"/log/*; do
        [ -f "$log" ] || continue
        echo "--- $(basename "$log") (last lines)" >&2
        tail -n 15 "$log" >&2
    done
}

write_conf() {
    local fsid=$1 mon_port=$2 frontends
    frontends="beast endpoint=127.0.0.1:$port"
    if [ -n "$cert" ]; then
        frontends+=" ssl_endpoint=127.0.0.1:$ssl_port ssl_certificate=$cert ssl_private_key=$key"
    fi
    cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon_port]
public addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $directory/keyring
run dir = $directory/run
admin socket = $directory/run/\$name.asok
log file = $directory/log/\$name.log
# One OSD holds every copy: pools of one copy, few placement groups, and no
# failure domain wider than that OSD.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
# A nearly full disk must not stop the monitor: its data is a few MiB.
mon data avail crit = 0
# The gateway creates its pools one after the other, each a new OSD map; with
# the default second between proposals the start takes ten times as long.
paxos propose interval = 0.01
paxos min wait = 0.001

[mon]
mon data = $directory/mon

[osd]
osd data = $directory/osd
osd objectstore = memstore
${store_bytes:+memstore device bytes = $store_bytes}

[client]
# A request sent before the OSD is up waits for the next map; the objecter
# asks for one only on its tick, five seconds by default.
objecter tick interval = 0.1

[client.rgw]
rgw frontends = $frontends
rgw thread pool size = 64
EOF
    if [ -n "$max_put_size" ]; then
        echo "rgw max put size = $max_put_size" >>"$conf"
    fi
}

# Makes a user; prints its secret.
make_user() {
    local name=$1 secret=$2
    radosgw-admin -c "$conf" user create --uid="$name" --display-name="$name" \
        --access-key="$name" --secret="$secret" >/dev/null 2>>"$directory/log/radosgw-admin.err" || return 1
    echo "$secret"
}

# Whether process $1 itself listens on 127.0.0.1:$2: something else may hold
# the port (taken between picking and binding), and the gateway does not end
# when it cannot bind.
listens_on() {
    local pid=$1 hex inode
    printf -v hex '%04X' "$2"
    awk -v address="0100007F:$hex" '$2 == address && $4 == "0A" { print $10 }' /proc/net/tcp | (
        while read -r inode; do
            find "/proc/$pid/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && exit 0
        done
        exit 1
    )
}

gateway_listens() {
    listens_on "$1" "$port" && { [ -z "$cert" ] || listens_on "$1" "$ssl_port"; }
}

# One attempt at a cluster; returns non-zero when a daemon ended on its way up
# (a port taken in between, for one) or it took too long.
start_cluster() {
    local fsid mon_port free free_ssl osd_uuid deadline pid
    rm -rf "$directory/mon" "$directory/osd" "$directory/run" "$directory/log" "$directory/keyring" "$directory/monmap"
    mkdir -p "$directory/mon" "$directory/osd" "$directory/run" "$directory/log"
    fsid=$(new_uuid)
    read -r mon_port free free_ssl <<<"$(free_ports)"
    [ "$requested_port" -ne 0 ] || port=$free
    [ "$requested_ssl_port" -ne 0 ] || ssl_port=$free_ssl
    write_conf "$fsid" "$mon_port"

    # One keyring for everyone: the monitor takes every key in it as its first users.
    local keyring="$directory/keyring"
    {
        ceph-authtool "$keyring" --create-keyring --gen-key -n mon. --cap mon 'allow *' &&
            ceph-authtool "$keyring" --gen-key -n client.admin \
                --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' &&
            ceph-authtool "$keyring" --gen-key -n osd.0 --cap mon 'allow profile osd' --cap osd 'allow *' &&
            ceph-authtool "$keyring" --gen-key -n client.rgw --cap mon 'allow rw' --cap osd 'allow rwx' &&
            monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$directory/monmap"
    } >>"$directory/log/mkfs.out" 2>&1 || return 1
    ceph-mon -c "$conf" --mkfs -i a --monmap "$directory/monmap" --keyring "$keyring" \
        >>"$directory/log/mkfs.out" 2>&1 || return 1

    ceph-mon -c "$conf" -i a -f </dev/null >>"$directory/log/mon.out" 2>&1 &
    pids+=($!)
    osd_uuid=$(new_uuid)
    ceph -c "$conf" --connect-timeout 30 osd new "$osd_uuid" 0 >/dev/null 2>>"$directory/log/mkfs.out" || return 1
    ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$directory/log/mkfs.out" 2>&1 || return 1
    ceph-osd -c "$conf" -i 0 -f </dev/null >>"$directory/log/osd.out" 2>&1 &
    pids+=($!)
    radosgw -c "$conf" -n client.rgw -f </dev/null >>"$directory/log/rgw.out" 2>&1 &
    pids+=($!)
    local gateway=$!

    deadline=$((SECONDS + StartSeconds))
    until gateway_listens "$gateway"; do
        for pid in "${pids[@]}"; do
            gone "$pid" && return 1
        done
        grep -qs "failed to bind" "$directory/log/client.rgw.log" && return 1
        [ "$SECONDS" -lt "$deadline" ] || return 2
        sleep 0.05
    done
}

requested_port=$port
requested_ssl_port=$ssl_port
trap 'stop_daemons; exit 0' TERM INT

attempt=1
while :; do
    status=0
    start_cluster || status=$?
    [ "$status" -ne 0 ] || break
    stop_daemons
    if [ "$status" -ne 1 ] || [ "$attempt" -ge 3 ]; then
        show_logs
        fail "the gateway did not start (attempt $attempt)"
    fi
    attempt=$((attempt + 1))
done

if ! make_user "$DemoAccessKey" "$DemoSecretKey" >/dev/null; then
    show_logs
    stop_daemons
    fail "radosgw-admin could not make the demo user"
fi
echo "ACCESS_KEY $DemoAccessKey"
echo "SECRET_KEY $DemoSecretKey"
[ -z "$cert" ] || echo "SSL_PORT $ssl_port"
echo "PORT $port"

while IFS= read -r line; do
    read -r command name rest <<<"$line" || true
    case "$command" in
        user)
            if [[ ! "$name" =~ ^[a-z0-9][a-z0-9.-]*$ ]] || [ -n "$rest" ]; then
                echo "ERROR bad user name: $name"
            elif secret=$(make_user "$name" "$name-secret"); then
                echo "USER $name $secret"
            else
                echo "ERROR radosgw-admin could not make user $name"
            fi
            ;;
        "") ;;
        *) echo "ERROR unknown command: $command" ;;
    esac
done
stop_daemons
