"""Transfers through bench/bench_relay: every connection capped as a store caps each one, reset once it has carried
so many MiB, or cut in the middle of given parts; the program beside boto3 and rclone, each upload and download
checked byte for byte against what the sink received or served.

Used by run_bench.py; standard library only.
"""

import hashlib
import os
import re
import statistics
import subprocess
import time
import urllib.request

import paged_listings
from paged_listings import fmt_range

MiB = 1 << 20
GiB = 1 << 30
CAP_MIBPS = 64
RESET_AFTER_MIB = 48
# Every connection of the give-up row is reset at half a part of the program's
# default 16 MiB: at 48 MiB no single part would ever be cut.
RESET_EVERY_MIB = 8
RESET_FIRST = 3
CUT_PARTS = (3, 7)
PEERS = ("boto3", "rclone")
# The failing upload must give up within this; the run is stopped a while after it.
GIVE_UP_TARGET_S = 90
GIVE_UP_TIMEOUT_S = 300

# boto3's managed transfers with their defaults (TransferConfig: 8 MiB parts, 10 threads, multipart from 8 MiB).
BOTO3_TRANSFER_SCRIPT = r"""
import sys
import boto3
import botocore.config
from boto3.s3.transfer import TransferConfig
op, url, bucket, key, path = sys.argv[1:6]
s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id="benchkey", aws_secret_access_key="benchsecret",
                  region_name="us-east-1", config=botocore.config.Config(s3={"addressing_style": "path"}))
if op == "put":
    s3.upload_file(path, bucket, key, Config=TransferConfig())
else:
    s3.download_file(bucket, key, path, Config=TransferConfig())
"""


def program_default_part_mib():
    """The program's own PartSize default, read from its settings header."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "config", "AppConfig.h")
    try:
        with open(header) as f:
            found = re.search(r"DefaultPartSizeMiB\s*=\s*(\d+)", f.read())
        return int(found.group(1)) if found else 64
    except OSError:
        return 64


def expected_upload_etags(path, part_bytes):
    """(MD5 of the whole file, multipart ETag of it in parts of part_bytes) as S3 makes them."""
    whole = hashlib.md5()
    parts = []
    with open(path, "rb") as f:
        while True:
            piece = f.read(part_bytes) if part_bytes else b""
            if not piece:
                break
            whole.update(piece)
            parts.append(hashlib.md5(piece).digest())
    return whole.hexdigest(), hashlib.md5(b"".join(parts)).hexdigest() + f"-{len(parts)}"


def file_md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(8 * MiB), b""):
            digest.update(piece)
    return digest.hexdigest()


class CheckSink:
    """A sink_server of its own with --check-uploads, its stderr (what arrived) in a file."""

    def __init__(self, bench, wrap=lambda cmd: cmd, listen=None):
        self.log_path = bench.path(f"check-sink-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "w")
        cmd = [bench.tool("sink_server"), "--check-uploads"] + (["--listen", listen] if listen else [])
        self.process = subprocess.Popen(wrap(cmd), stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        self.port = int(self.process.stdout.readline())
        self.host = listen or "127.0.0.1"

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def open_uploads(self, via_host=None, wrap=None):
        """The UploadIds the sink holds open, through curl (so that it can run in a namespace)."""
        cmd = ["curl", "-sS", "-f", f"http://{via_host or self.host}:{self.port}/bench?uploads"]
        out = subprocess.run(wrap(cmd) if wrap else cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        return re.findall(r"<UploadId>([^<]*)</UploadId>", out.decode(errors="replace"))

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


class Relay:
    """One bench_relay process; the lines it wrote on stderr are its resets."""

    def __init__(self, bench, target, modes, wrap=lambda cmd: cmd, listen=None):
        self.log_path = bench.path(f"relay-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "w")
        cmd = [bench.tool("bench_relay"), "--to", target, *modes] + (["--listen", listen] if listen else [])
        self.process = subprocess.Popen(wrap(cmd), stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        self.endpoint = f"{listen or '127.0.0.1'}:{int(self.process.stdout.readline())}"

    def resets(self):
        with open(self.log_path) as f:
            return [line for line in f.read().splitlines() if "reset" in line]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


class RelayTransfers:
    """Runs the rows; bench is run_bench's Bench (its tools, temporary folder, environment, peers and helpers)."""

    def __init__(self, bench, args, run_process, parse_fields, short_error, log):
        self.bench = bench
        self.args = args
        self.run_process = run_process
        self.parse_fields = parse_fields
        self.short_error = short_error
        self.log = log
        self.settings = [s.strip() for s in (args.relay_settings or "").split(",") if s.strip()]
        self.connections = args.relay_connections
        self.part_mib = program_default_part_mib()
        for setting in self.settings:
            name, _, value = setting.partition("=")
            if name.strip() == "PartSize" and value.strip().isdigit():
                self.part_mib = int(value)
        self.capped = {}  # (title, direction, client) -> [Run]
        self.capped_titles = []
        self.faults = []  # (title, direction, [Run])
        self.give_up = None  # (Run, uploads left open or None, note)
        self.notes = []
        self.etags = {}
        self.warmed = set()
        self.sizes = []

    # ---- helpers --------------------------------------------------------------

    def ini(self, endpoint):
        path = self.bench.path(f"s3app-relay-{endpoint.replace(':', '_')}.ini")
        lines = [f"Endpoint={endpoint}", f"Connections={self.connections}"] + self.settings
        with open(path, "w") as f:
            f.write("[KEYS]\nPublicKey=benchkey\nPrivateKey=benchsecret\n\n[SERVICE]\n" + "\n".join(lines) + "\n")
        return path

    def settings_text(self):
        return ", ".join([f"Connections={self.connections}"] + self.settings) + \
            ("" if self.settings else " and the program's defaults otherwise")

    def command(self, client, direction, endpoint, size, source, target):
        key = f"md5-size-{size}"
        if client == "program":
            if direction == "up":
                return [self.bench.tool("bench_window"), "put", self.ini(endpoint), source]
            return [self.bench.tool("bench_window"), "get", self.ini(endpoint), key, target, str(size)]
        program = self.bench.peers.get(client)
        if not program:
            return None
        name = os.path.basename(source) if direction == "up" else key
        if client == "boto3":
            return [program, "-c", BOTO3_TRANSFER_SCRIPT, "put" if direction == "up" else "get", f"http://{endpoint}",
                    "bench", name, source if direction == "up" else target]
        if client == "rclone":
            remote = f":s3,endpoint='http://{endpoint}':bench/"
            common = [program, "--config", self.bench.path("rclone.conf"), "-q"]
            if direction == "up":
                # Neither a bucket check nor a HEAD afterwards: the sink keeps no objects to compare with.
                return [*common, "copyto", source, remote + name, "--s3-no-check-bucket", "--no-check-dest",
                        "--s3-no-head"]
            return [*common, "copyto", remote + key, target]
        return None

    def upload_check(self, sink, seen_before, source):
        """Whether what the sink took for this file is the file: its ETag against one worked out here."""
        name = os.path.basename(source)
        for line in reversed(sink.lines()[seen_before:]):
            fields = dict(part.split("=", 1) for part in line.split()[2:] if "=" in part)
            if fields.get("key") != name:
                continue
            # A single PUT's ETag is the MD5 of the whole file, whatever size its parts would have had.
            part_bytes = 0 if line.startswith("sink: put") else int(fields.get("part_bytes", 0))
            cached = self.etags.get((source, part_bytes or os.path.getsize(source)))
            if cached is None:
                cached = self.etags[(source, part_bytes or os.path.getsize(source))] = expected_upload_etags(
                    source, part_bytes or os.path.getsize(source))
            expected = cached[0] if part_bytes == 0 else cached[1]
            if fields.get("etag") != expected or int(fields.get("bytes", -1)) != os.path.getsize(source):
                return False, f"the sink took {fields.get('bytes')} bytes, ETag {fields.get('etag')}, not {expected}"
            return True, "the sink's ETag is the file's" + (f" ({fields['parts']} parts)" if "parts" in fields else "")
        return False, "the sink saw no finished upload of it"

    def object_etag(self, sink, size, wrap):
        """The sink's ETag of the object; asked once per size. The sink works out
        the MD5 at the first request for a size, so this also keeps that work out
        of the first timed download."""
        if (sink.port, size) not in self.warmed:
            self.warmed.add((sink.port, size))
            head = wrap(["curl", "-sS", "-f", "-I", f"http://{sink.host}:{sink.port}/bench/md5-size-{size}"])
            out = subprocess.run(head, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
            found = re.search(r'(?im)^etag:\s*"([0-9a-f]+)"', out)
            self.etags[size] = found.group(1) if found else self.etags.get(size)
        return self.etags.get(size)

    def download_check(self, sink, size, target, wrap):
        if not os.path.exists(target) or os.path.getsize(target) != size:
            got = os.path.getsize(target) if os.path.exists(target) else -1
            return False, f"{got} bytes of {size}"
        self.object_etag(sink, size, wrap)
        if self.etags[size] is None:
            return False, "the sink's ETag could not be read"
        if file_md5(target) != self.etags[size]:
            return False, "its MD5 is not the object's"
        return True, "its MD5 is the object's"

    def run_one(self, client, direction, endpoint, size, sink, wrap=lambda cmd: cmd, timeout=3600):
        """One run: a Measurement-like record with ok, seconds, rss, checked, message."""
        source = self.bench.files[size] if direction == "up" else None
        target = self.bench.path("relay-download.bin")
        if os.path.exists(target):
            os.remove(target)
        cmd = self.command(client, direction, endpoint, size, source or "", target)
        if cmd is None:
            return None
        if direction == "down":
            self.object_etag(sink, size, wrap)
        before = len(sink.lines())
        try:
            if client == "program":
                code, wall, _, _, out, err = self.run_process(wrap(cmd), self.bench.env, timeout=timeout)
                fields = self.parse_fields(out)
                ok = code == 0 and fields.get("ok") == "1"
                run = Run(ok, float(fields.get("seconds", wall)), wall,
                          (int(fields.get("rss_peak_kib", 0)) - int(fields.get("rss_idle_kib", 0))) / 1024,
                          fields.get("message") or f"exit {code}: {self.short_error(err)}")
            else:
                code, wall, _, rss, _, err = self.run_process(wrap(cmd), self.bench.env, timeout=timeout)
                ok = code == 0
                run = Run(ok, wall, wall, rss / 1024, "" if ok else f"exit {code}: {self.short_error(err)}")
            if ok:
                checked = (self.upload_check(sink, before, source) if direction == "up"
                           else self.download_check(sink, size, target, wrap))
                run.checked, run.check_text = checked
            return run
        finally:
            if os.path.exists(target):
                os.remove(target)

    # ---- the rows -------------------------------------------------------------

    def start_up_seconds(self, endpoint, sink, wrap, runs):
        """The medians of each peer's 0-byte transfer, (seconds, peak RSS): its start-up, taken off its runs."""
        if 0 not in self.bench.files:
            self.bench.make_file(0)
        idle = {}
        for client in PEERS:
            for direction in ("up", "down"):
                taken = [self.run_one(client, direction, endpoint, 0, sink, wrap) for _ in range(runs)]
                good = [r for r in taken if r and r.ok]
                if good:
                    idle[(client, direction)] = (statistics.median(r.seconds for r in good),
                                                 statistics.median(r.rss_mib for r in good))
        return idle

    def measure_capped(self, title, size, runs, endpoint, sink, wrap=lambda cmd: cmd, start_up=None):
        """start_up: (endpoint, sink) where the peers' start-up is timed instead, in the same namespace."""
        self.capped_titles.append((title, size))
        idle = self.start_up_seconds(*(start_up or (endpoint, sink)), wrap, min(runs, 3))
        clients = ["program"] + [p for p in PEERS if self.bench.peers.get(p)]
        for direction in ("up", "down"):
            self.log(f"{title}: {direction}, {runs} runs of {', '.join(clients)}")
            for run_index in range(runs):
                for client in clients[run_index % len(clients):] + clients[:run_index % len(clients)]:
                    run = self.run_one(client, direction, endpoint, size, sink, wrap)
                    if run is None:
                        continue
                    if run.ok and client != "program":
                        start_up_seconds, start_up_rss = idle.get((client, direction), (0.0, 0.0))
                        run.seconds = max(run.seconds - start_up_seconds, 1e-6)
                        # Start-up noise can put a command's peak a little below its own idle one.
                        run.rss_mib = max(run.rss_mib - start_up_rss, 0.0)
                    if not run.ok:
                        self.log(f"    {client} failed: {run.message}")
                    self.capped.setdefault((title, direction, client), []).append(run)

    def measure_loopback_capped(self, size, runs):
        sink = CheckSink(self.bench)
        relay = Relay(self.bench, f"127.0.0.1:{sink.port}", ["--cap-mibps", str(CAP_MIBPS)])
        try:
            self.measure_capped(f"{size // MiB} MiB, each connection capped at {CAP_MIBPS} MiB/s, loopback", size, runs,
                                relay.endpoint, sink)
        finally:
            relay.stop()
            sink.stop()

    def measure_delayed_capped(self, size, runs, rtt_ms):
        missing = paged_listings.delayed_link_missing()
        if missing:
            self.notes.append(f"{rtt_ms} ms round trip: not run, {missing}")
            return
        link = paged_listings.DelayedLink(self.bench.path("vde-relay"), rtt_ms, self.log)
        sink = relay = near = None
        try:
            link.up()
            measured = link.round_trip_ms()
            server = paged_listings.SERVER_ADDRESS
            sink = CheckSink(self.bench, link.in_server, server)
            relay = Relay(self.bench, f"{server}:{sink.port}", ["--cap-mibps", str(CAP_MIBPS)], link.in_server,
                          server)
            self.measure_link(link, sink, size)
            # A peer's start-up is timed against a sink beside it, across no link:
            # timed across the link, its 0-byte transfer would also take off the
            # round trips of its connection and first request, which its real
            # transfer pays as the program's does.
            near = CheckSink(self.bench, link.in_client, "127.0.0.1")
            self.measure_capped(f"{size // MiB} MiB, each connection capped at {CAP_MIBPS} MiB/s, {rtt_ms} ms round "
                                f"trip (ping: {measured} ms)", size, runs, relay.endpoint, sink, link.in_client,
                                start_up=(f"127.0.0.1:{near.port}", near))
        finally:
            for each in (near, relay, sink):
                if each:
                    each.stop()
            link.down()

    def measure_link(self, link, sink, size):
        """What the delayed link itself carries, for one connection and for eight (curl, no relay)."""
        url = f"http://{sink.host}:{sink.port}/bench/size-{min(size, 128 * MiB)}"
        for count in (1, 8):
            started = time.monotonic()
            procs = [subprocess.Popen(link.in_client(["curl", "-sS", "-f", "-o", "/dev/null", url]))
                     for _ in range(count)]
            ok = all(p.wait() == 0 for p in procs)
            seconds = time.monotonic() - started
            rate = count * min(size, 128 * MiB) / MiB / seconds
            self.notes.append(f"the delayed link alone: {count} curl download{'s' if count > 1 else ''} of "
                              f"{min(size, 128 * MiB) // MiB} MiB at once, {rate:.0f} MiB/s together"
                              + ("" if ok else " (a curl failed)"))

    def measure_faults(self, size, runs):
        part = self.part_mib
        modes = [
            (f"reset once they have carried {RESET_AFTER_MIB} MiB, the first {RESET_FIRST} connections",
             ["--reset-after-mib", str(RESET_AFTER_MIB), "--reset-first", str(RESET_FIRST)]),
            (f"parts {', '.join(map(str, CUT_PARTS))} cut half way (ranges mapped to parts of {part} MiB)",
             ["--cut-parts", ",".join(map(str, CUT_PARTS)), "--part-mib", str(part)]),
        ]
        for title, relay_modes in modes:
            for direction in ("up", "down"):
                self.log(f"{size // MiB} MiB {direction}, {title}: {runs} runs")
                taken = []
                for _ in range(runs):
                    # A relay of its own for each run: which connections and parts it cuts starts afresh.
                    sink = CheckSink(self.bench)
                    relay = Relay(self.bench, f"127.0.0.1:{sink.port}", relay_modes)
                    try:
                        run = self.run_one("program", direction, relay.endpoint, size, sink)
                        run.resets = len(relay.resets())
                        taken.append(run)
                    finally:
                        relay.stop()
                        sink.stop()
                self.faults.append((f"{size // MiB} MiB, {title}", direction, taken))

    def measure_give_up(self, size):
        self.log(f"{size // MiB} MiB up, every connection reset at {RESET_EVERY_MIB} MiB: until the program gives up")
        sink = CheckSink(self.bench)
        relay = Relay(self.bench, f"127.0.0.1:{sink.port}",
                      ["--reset-after-mib", str(RESET_EVERY_MIB), "--reset-first", "0"])
        try:
            run = self.run_one("program", "up", relay.endpoint, size, sink, timeout=GIVE_UP_TIMEOUT_S)
            run.resets = len(relay.resets())
            # Whatever an abort of the upload was to remove has had its time: the client has ended.
            left = sink.open_uploads()
            self.give_up = (run, left)
        finally:
            relay.stop()
            sink.stop()

    def measure(self, runs):
        quick = self.args.quick
        big = 256 * MiB if quick else GiB
        delayed = 64 * MiB if quick else 256 * MiB
        fault_size = 512 * MiB if quick else GiB
        fault_runs = 1 if quick else min(runs, 3)
        self.sizes = sorted({big, delayed, fault_size})
        for size in self.sizes:
            self.bench.make_file(size)
        try:
            self.measure_loopback_capped(big, runs)
            if not self.args.no_delayed:
                self.measure_delayed_capped(delayed, runs, self.args.rtt)
            self.measure_faults(fault_size, fault_runs)
            self.measure_give_up(fault_size)
        finally:
            for size in (big, delayed, fault_size):
                if size in self.bench.files:
                    os.remove(self.bench.files.pop(size))


class Run:
    def __init__(self, ok, seconds, wall, rss_mib, message):
        self.ok = ok
        self.seconds = seconds
        self.wall = wall
        self.rss_mib = rss_mib
        self.message = message
        self.checked = None
        self.check_text = ""
        self.resets = None


def print_rows(rows):
    print("## Capped and cut connections\n")
    print(f"Every connection goes through bench/bench_relay to a sink of its own that hashes what it is sent "
          f"(`sink_server --check-uploads`), over HTTP. The program is the window driven as a user drives it, "
          f"with an s3app.ini of {rows.settings_text()}. boto3 runs `upload_file` and `download_file` with "
          f"its default TransferConfig (8 MiB parts, 10 threads), rclone `copyto` with its defaults; both are "
          f"timed whole less the median of the same command moving 0 bytes through the same relay, their peak RSS "
          f"likewise. Checked: an "
          f"upload's ETag at the sink (the MD5 of the file, or of the MD5s of its parts as the sink received them) "
          f"against one worked out here from the file; a download's MD5 against the object's.\n")
    if rows.capped_titles:
        print("| transfer | direction | client | s | MiB/s | checked | peak RSS above idle, MiB "
              "| best peer's s ÷ program's |")
        print("|---|---|---|---|---|---|---|---|")
    for title, size in rows.capped_titles:
        for direction in ("up", "down"):
            program = [r for r in rows.capped.get((title, direction, "program"), []) if r.ok]
            peer_medians = [statistics.median(r.seconds for r in rs if r.ok)
                            for (t, d, c), rs in rows.capped.items()
                            if t == title and d == direction and c != "program" and any(r.ok for r in rs)]
            ratio = (f"{min(peer_medians) / statistics.median(r.seconds for r in program):.2f}"
                     if program and peer_medians else "–")
            for client in ("program",) + PEERS:
                taken = rows.capped.get((title, direction, client))
                if taken is None:
                    continue
                good = [r for r in taken if r.ok]
                lead = f"| {title} | {direction} | {client} |"
                if not good:
                    print(f"{lead} failed: {taken[0].message} | | | | |")
                    continue
                failed = f" ({len(taken) - len(good)} failed)" if len(good) < len(taken) else ""
                checked = sum(1 for r in good if r.checked)
                check = f"{checked} of {len(good)}" + ("" if checked == len(good) else
                                                       ": " + next(r.check_text for r in good if not r.checked))
                print(f"{lead} {fmt_range([r.seconds for r in good], 2)}{failed} "
                      f"| {fmt_range([size / MiB / r.seconds for r in good])} | {check} "
                      f"| {fmt_range([r.rss_mib for r in good])} | {ratio if client == 'program' else ''} |")
        print()
    if rows.faults:
        print("The program alone through a relay that resets connections, each run with a relay of its own; no cap. "
              "Resets: what the relay reset in that run.\n")
        print("| transfer | direction | succeeded | checked | s | resets | message |")
        print("|---|---|---|---|---|---|---|")
        for title, direction, taken in rows.faults:
            good = [r for r in taken if r.ok]
            checked = sum(1 for r in good if r.checked)
            message = next((r.message for r in taken if not r.ok), "") or next(
                (r.check_text for r in good if not r.checked), "")
            print(f"| {title} | {direction} | {len(good)} of {len(taken)} | {checked} of {len(good)} "
                  f"| {fmt_range([r.seconds for r in taken], 2)} | {fmt_range([r.resets for r in taken])} "
                  f"| {message} |")
        print()
    if rows.give_up:
        run, left = rows.give_up
        state = "succeeded (it was to fail)" if run.ok else "failed"
        met = "yes" if not run.ok and run.wall <= GIVE_UP_TARGET_S else "no"
        print(f"Every connection reset once it has carried {RESET_EVERY_MIB} MiB, an upload: the program {state} "
              f"after {run.seconds:.1f} s (the process {run.wall:.1f} s; stopped at {GIVE_UP_TIMEOUT_S} s), "
              f"{run.resets} resets; within {GIVE_UP_TARGET_S} s: {met}. Multipart uploads left open on the sink "
              f"afterwards: {len(left)}{' (' + ', '.join(left) + ')' if left else ''}. Its message: "
              f"{run.message or '–'}\n")
    for note in rows.notes:
        print(f"- {note}")
    if rows.notes:
        print()
