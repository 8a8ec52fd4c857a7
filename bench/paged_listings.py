"""Listings of a bucket in pages of 1000 keys: the window against rclone, boto3 and s3cmd on the same sink,
over loopback and over a link of a given round trip between two network namespaces of the benchmark's own.

Used by run_bench.py; standard library only.
"""

import os
import shutil
import statistics
import subprocess
import time

LIST_BOTO3_SCRIPT = r"""
import sys
import boto3
import botocore.config
url, bucket = sys.argv[1:3]
s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id="benchkey", aws_secret_access_key="benchsecret",
                  region_name="us-east-1",
                  config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
out = sys.stdout
for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
    keys = [item["Key"] for item in page.get("Contents", [])]
    if keys:
        out.write("\n".join(keys) + "\n")
"""

PEERS = ("rclone", "boto3", "s3cmd")
# Addresses of the two namespaces of the delayed link: private, never routed anywhere.
CLIENT_ADDRESS = "10.231.0.1"
SERVER_ADDRESS = "10.231.0.2"


def _median(values):
    return statistics.median(values) if values else None


class PagedListings:
    """Runs the rows; bench is run_bench's Bench (its tools, temporary folder, environment and helpers)."""

    def __init__(self, bench, run_process, parse_fields, short_error, log):
        self.bench = bench
        self.run_process = run_process
        self.parse_fields = parse_fields
        self.short_error = short_error
        self.log = log
        self.rows = []  # (title, keys, rtt_ms or None, {client: [seconds]}, [window fields], notes)
        self.stops = []  # (title, [(share of the listing's length, stop ms or None, keys listed or why)])

    # ---- the commands -------------------------------------------------------

    def _ini(self, endpoint):
        path = self.bench.path(f"s3app-{endpoint.replace(':', '_')}.ini")
        with open(path, "w") as f:
            f.write(f"[KEYS]\nPublicKey=benchkey\nPrivateKey=benchsecret\n\n[SERVICE]\nEndpoint={endpoint}\n")
        return path

    def _s3cfg(self, endpoint):
        path = self.bench.path(f"s3cfg-list-{endpoint.replace(':', '_')}")
        with open(path, "w") as f:
            f.write(f"[default]\naccess_key = benchkey\nsecret_key = benchsecret\nhost_base = {endpoint}\n"
                    f"host_bucket = {endpoint}\nuse_https = False\nsignature_v2 = True\n")
        return path

    def _peer_command(self, client, endpoint, bucket):
        program = self.bench.peers.get(client)
        if not program:
            return None
        if client == "rclone":
            return [program, "--config", self.bench.path("rclone.conf"), "--retries", "1", "--low-level-retries", "1",
                    "-q", "lsf", "-R", "--files-only", "--fast-list", f":s3,endpoint='http://{endpoint}':{bucket}"]
        if client == "boto3":
            return [program, "-c", LIST_BOTO3_SCRIPT, f"http://{endpoint}", bucket]
        if client == "s3cmd":
            return [program, "-c", self._s3cfg(endpoint), "--no-progress", "ls", "-r", f"s3://{bucket}"]
        return None

    def _measure(self, title, keys, runs, endpoint, wrap, rtt_ms=None):
        bucket = f"pages-{keys}"
        ini = self._ini(endpoint)
        env = self.bench.env
        window = []
        notes = []
        self.log(f"{title}: the window, {runs} runs")
        for _ in range(runs):
            code, _, _, _, out, err = self.run_process(
                wrap([self.bench.tool("bench_window"), "pages", ini, bucket, str(keys)]), env)
            fields = self.parse_fields(out)
            if code != 0 or fields.get("ok") != "1":
                notes.append(f"window failed: {self.short_error(err)} {fields.get('message', '')} "
                             f"listed={fields.get('listed')} wrong={fields.get('out_of_order')}")
                self.log("    " + notes[-1])
                continue
            window.append(fields)
        self._measure_stops(title, bucket, ini, env, wrap, window)
        peers = {}
        for client in PEERS:
            cmd = self._peer_command(client, endpoint, bucket)
            if cmd is None:
                continue
            self.log(f"{title}: {client}, {runs} runs")
            peers[client] = []
            for _ in range(runs):
                code, wall, _, _, out, err = self.run_process(wrap(cmd), env)
                lines = out.count("\n")
                if code != 0 or lines != keys:
                    notes.append(f"{client} failed: exit {code}, {lines} lines: {self.short_error(err)}")
                    self.log("    " + notes[-1])
                    continue
                peers[client].append(wall)
        self.rows.append((title, keys, rtt_ms, peers, window, notes))

    def _measure_stops(self, title, bucket, ini, env, wrap, window):
        """The same listing stopped by Cancel at moments spread over its length: how long each stop took."""
        if not window:
            return
        length_ms = statistics.median(float(w["seconds"]) for w in window) * 1000
        stops = []
        for share in (0.05, 0.25, 0.5, 0.75, 0.9):
            code, _, _, _, out, err = self.run_process(
                wrap([self.bench.tool("bench_window"), "stop", ini, bucket, str(max(1, int(length_ms * share)))]), env)
            fields = self.parse_fields(out)
            if code == 0 and fields.get("ok") == "1":
                stops.append((share, float(fields["stop_ms"]), int(fields["listed_at_cancel"])))
            elif code == 0 and float(fields.get("stop_ms", 0)) < 0 and not fields.get("message"):
                stops.append((share, None, "over before the Cancel"))
            else:
                stops.append((share, None, fields.get("message") or self.short_error(err)))
        self.stops.append((title, stops))

    # ---- loopback -----------------------------------------------------------

    def measure_loopback(self, key_counts, runs):
        for keys in key_counts:
            self._measure(f"{keys} keys, loopback", keys, runs, self.bench.endpoint, lambda cmd: cmd)

    # ---- the delayed link ---------------------------------------------------

    def measure_delayed(self, key_counts, runs, rtt_ms):
        missing = delayed_link_missing()
        if missing:
            self.rows.append((f"{rtt_ms} ms round trip", 0, rtt_ms, {}, [], [f"not run: {missing}"]))
            return
        link = DelayedLink(self.bench.path("vde"), rtt_ms, self.log)
        sink = None
        try:
            link.up()
            measured = link.round_trip_ms()
            self.log(f"delayed link up, ping round trip {measured} ms")
            sink = subprocess.Popen(link.in_server([self.bench.tool("sink_server"), "--listen", SERVER_ADDRESS]),
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            port = int(sink.stdout.readline())
            for keys in key_counts:
                self._measure(f"{keys} keys, {rtt_ms} ms round trip (ping: {measured} ms)", keys, runs,
                              f"{SERVER_ADDRESS}:{port}", link.in_client, rtt_ms)
        finally:
            if sink:
                sink.kill()
                sink.wait()
            link.down()


def delayed_link_missing():
    """Why the delayed link cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root for its network namespaces"
    for tool in ("ip", "vde_switch", "wirefilter"):
        if not shutil.which(tool):
            return f"needs {tool} (Debian's iproute2, vde-switch and vde2)"
    return None


class DelayedLink:
    """Two network namespaces joined by a tap in each, a vde hub and a wirefilter that delays both directions."""

    def __init__(self, folder, rtt_ms, log):
        tag = str(os.getpid())
        self.client = f"s3bench-c{tag}"
        self.server = f"s3bench-s{tag}"
        self.folder = folder
        self.rtt_ms = rtt_ms
        self.log = log
        self.processes = []
        self.made = []

    def _run(self, *cmd):
        subprocess.run(list(cmd), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def in_client(self, cmd):
        return ["ip", "netns", "exec", self.client, *cmd]

    def in_server(self, cmd):
        return ["ip", "netns", "exec", self.server, *cmd]

    def up(self):
        os.makedirs(self.folder, exist_ok=True)
        for name, tap, address in ((self.client, "s3tapA", CLIENT_ADDRESS), (self.server, "s3tapB", SERVER_ADDRESS)):
            self._run("ip", "netns", "add", name)
            self.made.append(name)
            self._run("ip", "-n", name, "link", "set", "lo", "up")
            self._run("ip", "-n", name, "tuntap", "add", "dev", tap, "mode", "tap")
            self._run("ip", "-n", name, "addr", "add", f"{address}/24", "dev", tap)
            self._run("ip", "-n", name, "link", "set", tap, "up")
        switch = os.path.join(self.folder, "switch")
        log = open(os.path.join(self.folder, "vde.log"), "w")
        # The hub holds the client's tap; the wirefilter joins it to the server's tap, delaying each way by half.
        self.processes.append(subprocess.Popen(
            self.in_client(["vde_switch", "--hub", "--tap", "s3tapA", "--sock", switch]),
            stdin=subprocess.PIPE, stdout=log, stderr=log, start_new_session=True))
        for _ in range(100):
            if os.path.exists(os.path.join(switch, "ctl")):
                break
            time.sleep(0.05)
        half = self.rtt_ms / 2
        self.processes.append(subprocess.Popen(
            self.in_server(["wirefilter", "-v", f"{switch}:tap://s3tapB", "-d", f"{half:g}"]),
            stdin=subprocess.PIPE, stdout=log, stderr=log, start_new_session=True))
        for _ in range(100):
            if subprocess.run(self.in_client(["ping", "-c", "1", "-W", "1", SERVER_ADDRESS]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                return
        raise RuntimeError("the delayed link did not come up; see " + os.path.join(self.folder, "vde.log"))

    def round_trip_ms(self):
        out = subprocess.run(self.in_client(["ping", "-c", "5", "-i", "0.2", "-q", SERVER_ADDRESS]),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
        for line in out.splitlines():
            if "min/avg/max" in line:
                return round(float(line.split("=")[1].split("/")[1]), 1)
        return None

    def down(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.made = []


def fmt_range(values, digits=0):
    if not values:
        return "–"
    layout = f"{{:.{digits}f}}"
    med = layout.format(statistics.median(values))
    if len(values) == 1:
        return med
    return f"{med} ({layout.format(min(values))}–{layout.format(max(values))})"


def print_rows(paged):
    print("## Listings in pages\n")
    print("\"List bucket items\" in the window against the sink serving the bucket in pages of 1000 keys, every key "
          "checked to have arrived once and in order; beside it the same listing by rclone (`lsf -R --files-only --fast-list`), "
          "boto3 (the `list_objects_v2` paginator) and s3cmd (`ls -r`), each a whole process, its start-up "
          "included. The worst main-loop pause is the worst lateness of a 10 ms timer on the window's thread from "
          "the click until 300 ms after the listing; closing is the window's close and destruction afterwards.\n")
    print("| listing | window, s | best peer | best peer, s | window ÷ best peer | rclone, s | boto3, s | s3cmd, s "
          "| peak RSS above idle, MiB | worst main-loop pause, ms | closing, s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for title, _keys, _rtt, peers, window, notes in paged.rows:
        seconds = [float(w["seconds"]) for w in window]
        best = None
        for client, values in peers.items():
            if values and (best is None or _median(values) < _median(peers[best])):
                best = client
        ratio = (f"{_median(seconds) / _median(peers[best]):.2f}" if best and seconds else "–")
        rss = [(int(w["rss_peak_kib"]) - int(w["rss_idle_kib"])) / 1024 for w in window]
        pause = [float(w["pause_ms"]) for w in window]
        close = [float(w["close_seconds"]) for w in window]
        print(f"| {title} | {fmt_range(seconds, 2)} | {best or '–'} "
              f"| {fmt_range(peers[best], 2) if best else '–'} | {ratio} | "
              + " | ".join(fmt_range(peers.get(c, []), 2) for c in PEERS)
              + f" | {fmt_range(rss)} | {fmt_range(pause, 1)} | {fmt_range(close, 3)} |")
    for title, _keys, _rtt, _peers, _window, notes in paged.rows:
        for note in notes:
            print(f"\n- {title}: {note}")
    print()
    if paged.stops:
        print("The same listings stopped by \"Cancel operation\" at moments spread over their length (a share of the "
              "median listing time above): from the Cancel click until the window is idle again, the listed rows "
              "kept. Target: every stop within 500 ms.\n")
        print("| listing | " + " | ".join(f"at {int(share * 100)} %" for share, _, _ in paged.stops[0][1])
              + " | worst, ms | within 500 ms |")
        print("|---|" + "---|" * (len(paged.stops[0][1]) + 2))
        for title, stops in paged.stops:
            cells = [f"{ms:.1f} ms ({listed:,} keys)" if ms is not None
                     else (listed if listed == "over before the Cancel" else f"failed: {listed}")
                     for _, ms, listed in stops]
            timed = [ms for _, ms, _ in stops if ms is not None]
            failed = any(ms is None and listed != "over before the Cancel" for _, ms, listed in stops)
            met = "yes" if timed and not failed and max(timed) <= 500 else "no"
            print(f"| {title} | " + " | ".join(cells) + f" | {max(timed):.1f} | {met} |" if timed
                  else f"| {title} | " + " | ".join(cells) + " | – | no |")
        print()
