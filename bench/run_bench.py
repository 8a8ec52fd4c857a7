#!/usr/bin/env python3
"""Drives the benchmark tools that bench/run.sh has built and prints Markdown tables.

Run bench/run.sh rather than this file: it builds the tools first and passes their folder.
Standard library only. Progress goes to stderr, the tables to stdout.
"""

import argparse
import datetime
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import folder_transfers
import paged_listings
import relay_transfers
from paged_listings import fmt_range

MiB = 1 << 20
GiB = 1 << 30
# The multipart rows: files above this many MiB go in parts of 64 MiB.
MULTIPART_THRESHOLD_MIB = 256
UPLOAD_KEY = "up-object"
# The clients of the checked downloads, each with the true ETag and without one.
CHECKED_CLIENTS = ("storage", "storage, no fsync", "window")
# Variables of the environment that would point a client at another trust store.
CA_VARIABLES = ("SSL_CERT_DIR", "AWS_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NIX_SSL_CERT_FILE")

BOTO3_SCRIPT = r"""
import sys
import boto3
import botocore.config
op, url, bucket, key, path, ca = sys.argv[1:7]
s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id="benchkey", aws_secret_access_key="benchsecret",
                  region_name="us-east-1", verify=ca if url.startswith("https") else None,
                  config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
if op == "put":
    with open(path, "rb") as f:
        s3.put_object(Bucket=bucket, Key=key, Body=f)
else:
    body = s3.get_object(Bucket=bucket, Key=key)["Body"]
    with open(path, "wb") as f:
        for chunk in body.iter_chunks(1 << 20):
            f.write(chunk)
"""


def log(message):
    print(message, file=sys.stderr, flush=True)


def size_name(size):
    if size >= GiB and size % GiB == 0:
        return f"{size // GiB} GiB"
    return f"{size // MiB} MiB"


def parse_fields(text):
    """The key=value fields of a driver's last output line."""
    lines = [line for line in text.splitlines() if "=" in line]
    if not lines:
        return {}
    fields = {}
    line, _, message = lines[-1].partition(" message=")
    if message:
        fields["message"] = message
    for part in line.split(" "):
        key, _, value = part.partition("=")
        fields[key] = value
    return fields


class Measurement:
    def __init__(self, ok, seconds=0.0, cpu=0.0, rss_kib=0, events=None, pause_ms=None, message=""):
        self.ok = ok
        self.seconds = seconds
        # Until the file is on the disk: the run and then an fsync of its file (our own
        # clients flush before they report, so theirs is the same as seconds).
        self.durable = None
        # The run took no longer than its own start-up varies: no rate can be told from it.
        self.in_noise = False
        self.cpu = cpu
        self.rss_kib = rss_kib  # above idle
        self.events = events
        self.pause_ms = pause_ms
        self.message = message


def run_process(cmd, env, timeout=3600, limit_address_space=None):
    """Runs cmd; returns (exit code, wall seconds, CPU seconds, peak RSS KiB, stdout, stderr)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:

        def limit():
            if limit_address_space:
                resource.setrlimit(resource.RLIMIT_AS, (limit_address_space, limit_address_space))

        started = time.monotonic()
        proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL, preexec_fn=limit)
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        # wait4 gives the child's own use of the machine, its waited-for children included.
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - started
        killer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return (proc.returncode, seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss,
                out.read().decode(errors="replace"), err.read().decode(errors="replace"))


def short_error(text):
    lines = [line.strip() for line in text.splitlines() if line.strip() and "XDG_RUNTIME_DIR" not in line]
    return (lines[-1] if lines else "no message")[:100]


def run_own(cmd, env, limit_address_space=None):
    """One run of our own drivers, which measure themselves."""
    code, wall, _, _, out, err = run_process(cmd, env, limit_address_space=limit_address_space)
    fields = parse_fields(out)
    if not fields:
        return Measurement(False, message=f"exit {code}: {short_error(err)}")
    ok = fields.get("ok") == "1" and code == 0
    return Measurement(ok, float(fields.get("seconds", wall)), float(fields.get("cpu", 0)),
                       int(fields.get("rss_peak_kib", 0)) - int(fields.get("rss_idle_kib", 0)),
                       int(fields["events"]) if "events" in fields else None,
                       float(fields["pause_ms"]) if "pause_ms" in fields else None,
                       fields.get("message", "") if not ok else "")


def run_external(cmd, env):
    code, wall, cpu, rss, _, err = run_process(cmd, env)
    return Measurement(code == 0, wall, cpu, rss, message="" if code == 0 else f"exit {code}: {short_error(err)}")


class Bench:
    def __init__(self, args):
        self.args = args
        self.tools = os.path.abspath(args.tools)
        self.tmp = tempfile.mkdtemp(prefix="s3app-bench-", dir=args.dir)
        self.sink = None
        self.files = {}
        self.idle = {}
        self.results = {}  # (size, direction, scheme, client) -> [Measurement]
        self.dd = []
        self.display_env = None  # the window's environment on a real display, when asked for
        self.display_processes = []

    # ---- set-up -------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.tmp, name)

    def tool(self, name):
        return os.path.join(self.tools, name)

    def make_certificates(self):
        ca_key, ca, key, csr, cert, ext = (self.path(n) for n in
                                           ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "ext.cnf"))
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                        "-subj", "/CN=s3app bench throwaway CA", "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
        subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                        "-out", cert, "-days", "2", "-extfile", ext], **quiet)
        self.ca, self.cert, self.key = ca, cert, key

    def start_sink(self):
        self.sink = subprocess.Popen([self.tool("sink_server"), "--cert", self.cert, "--key", self.key],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = int(self.sink.stdout.readline())
        self.endpoint = f"127.0.0.1:{self.port}"

    def make_environment(self):
        env = {k: v for k, v in os.environ.items() if k not in CA_VARIABLES}
        env["SSL_CERT_FILE"] = self.ca
        env["QT_QPA_PLATFORM"] = "offscreen"
        runtime = self.path("xdg")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env["XDG_RUNTIME_DIR"] = runtime
        env.update({"RCLONE_S3_PROVIDER": "Other", "RCLONE_S3_ACCESS_KEY_ID": "benchkey",
                    "RCLONE_S3_SECRET_ACCESS_KEY": "benchsecret", "RCLONE_S3_FORCE_PATH_STYLE": "true",
                    "RCLONE_S3_REGION": "us-east-1"})
        self.env = env
        self.ini = self.path("s3app.ini")
        with open(self.ini, "w") as f:
            f.write(f"[KEYS]\nPublicKey=benchkey\nPrivateKey=benchsecret\n\n[SERVICE]\nEndpoint={self.endpoint}\n")
        # The same, with files above MULTIPART_THRESHOLD_MIB sent in parts of 64 MiB.
        self.multipart_ini = self.path("s3app-multipart.ini")
        with open(self.multipart_ini, "w") as f:
            f.write(f"[KEYS]\nPublicKey=benchkey\nPrivateKey=benchsecret\n\n[SERVICE]\nEndpoint={self.endpoint}\n"
                    f"MultipartThreshold={MULTIPART_THRESHOLD_MIB}\n")
        open(self.path("rclone.conf"), "w").close()
        for https in (False, True):
            with open(self.path(f"s3cfg-{'https' if https else 'http'}"), "w") as f:
                f.write(f"[default]\naccess_key = benchkey\nsecret_key = benchsecret\nhost_base = {self.endpoint}\n"
                        f"host_bucket = {self.endpoint}\nuse_https = {https}\nca_certs_file = {self.ca}\n"
                        "check_ssl_certificate = True\ncheck_ssl_hostname = True\nsignature_v2 = True\n")

    def start_display(self):
        """Xvfb, a session bus and the accessibility bus: the window as a desktop with a
        screen reader runs it, every label update also announced over AT-SPI."""
        launcher = "/usr/libexec/at-spi-bus-launcher"
        missing = [tool for tool in ("Xvfb", "dbus-daemon") if not shutil.which(tool)]
        missing += [] if os.path.exists(launcher) else ["at-spi2-core"]
        if missing:
            log(f"--display needs {', '.join(missing)}: the window is measured offscreen only")
            return
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                                 "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.display_processes.append(xvfb)
        with os.fdopen(read_end) as f:
            display = f.readline().strip()
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=self.env)
        self.display_processes.append(bus)
        address = bus.stdout.readline().decode().strip()
        env = dict(self.env)
        env.update({"DISPLAY": f":{display}", "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                    "DBUS_SESSION_BUS_ADDRESS": address})
        self.display_processes.append(subprocess.Popen([launcher, "--launch-immediately"], env=env,
                                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        self.display_env = env

    def make_file(self, size):
        name = self.path(f"up-{size}.bin")
        with open(name, "wb") as f:
            left = size
            while left > 0:
                piece = min(left, 16 * MiB)
                f.write(os.urandom(piece))
                left -= piece
        self.files[size] = name

    def find_peers(self):
        self.peers = {}
        if self.args.no_peers:
            return
        self.peers["rclone"] = shutil.which("rclone")
        self.peers["s3cmd"] = shutil.which("s3cmd")
        self.peers["boto3"] = None
        for python in ("/usr/bin/python3", shutil.which("python3")):
            if python and subprocess.run([python, "-c", "import boto3"], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL).returncode == 0:
                self.peers["boto3"] = python
                break

    # ---- the commands -------------------------------------------------------

    def url(self, scheme, key):
        return f"{scheme}://{self.endpoint}/bench/{key}"

    def clients(self, direction):
        names = ["window"] + (["window, Xvfb + AT-SPI"] if self.display_env else []) + ["storage", "curl"]
        if direction == "up":
            names += ["window multipart", "storage multipart"]
        if direction == "down":
            names += ["curl to /dev/null"]
        return names + ["rclone", "boto3", "s3cmd"]

    def command(self, client, direction, scheme, size, target, key=None):
        """(kind, command) for one run, or None when the client is not installed."""
        ssl = ["--ssl"] if scheme == "https" else []
        source = self.files[size] if direction == "up" else None
        key = key or f"size-{size}"
        cacert = ["--cacert", self.ca] if scheme == "https" else []
        if client.endswith(" multipart"):
            # Only a file above the threshold goes in parts; below it these rows would repeat the others.
            if direction != "up" or size <= MULTIPART_THRESHOLD_MIB * MiB:
                return None
            if client == "window multipart":
                return "own", [self.tool("bench_window"), "put", self.multipart_ini, source, *ssl]
            return "own", [self.tool("bench_transfer"), "put", self.endpoint, source, "--threshold",
                           str(MULTIPART_THRESHOLD_MIB), *ssl]
        if client.startswith("window"):
            if direction == "up":
                return "own", [self.tool("bench_window"), "put", self.ini, source, *ssl]
            return "own", [self.tool("bench_window"), "get", self.ini, key, target, str(size), *ssl]
        if client == "storage":
            if direction == "up":
                return "own", [self.tool("bench_transfer"), "put", self.endpoint, source, *ssl]
            return "own", [self.tool("bench_transfer"), "get", self.endpoint, key, target, str(size), *ssl]
        if client == "storage, no fsync":
            return "own", [self.tool("bench_transfer"), "get", self.endpoint, key, target, str(size), *ssl,
                           "--no-sync"]
        if client == "curl":
            if direction == "up":
                return "ext", ["curl", "--http1.0", "-sS", "-f", *cacert, "-T", source, "-o", "/dev/null",
                               self.url(scheme, UPLOAD_KEY)]
            return "ext", ["curl", "--http1.0", "-sS", "-f", *cacert, "-o", target, self.url(scheme, key)]
        if client == "curl to /dev/null":
            return "ext", ["curl", "--http1.0", "-sS", "-f", *cacert, "-o", "/dev/null", self.url(scheme, key)]
        program = self.peers.get(client)
        if not program:
            return None
        if client == "rclone":
            remote = f":s3,endpoint='{scheme}://{self.endpoint}':bench/"
            common = [program, "--config", self.path("rclone.conf"), "--retries", "1", "--low-level-retries", "1",
                      "-q", *(["--ca-cert", self.ca] if scheme == "https" else [])]
            if direction == "up":
                return "ext", [*common, "copyto", source, remote + UPLOAD_KEY, "--s3-upload-cutoff", "5G",
                               "--s3-no-check-bucket", "--no-check-dest", "--s3-no-head"]
            return "ext", [*common, "copyto", remote + key, target]
        if client == "boto3":
            url = f"{scheme}://{self.endpoint}"
            if direction == "up":
                return "ext", [program, "-c", BOTO3_SCRIPT, "put", url, "bench", UPLOAD_KEY, source, self.ca]
            return "ext", [program, "-c", BOTO3_SCRIPT, "get", url, "bench", key, target, self.ca]
        if client == "s3cmd":
            common = [program, "-c", self.path(f"s3cfg-{scheme}"), "--no-progress", "-q"]
            if direction == "up":
                return "ext", [*common, "--disable-multipart", "put", source, f"s3://bench/{UPLOAD_KEY}"]
            return "ext", [*common, "get", "--force", f"s3://bench/{key}", target]
        return None

    def measure(self, client, direction, scheme, size, limit_address_space=None, key=None):
        target = self.path("download.bin")
        if os.path.exists(target):
            os.remove(target)
        made = self.command(client, direction, scheme, size, target, key)
        if made is None:
            return None
        kind, cmd = made
        env = self.display_env if client == "window, Xvfb + AT-SPI" else self.env
        try:
            if kind == "own":
                measured = run_own(cmd, env, limit_address_space)
                measured.durable = measured.seconds
                return measured
            measured = run_external(cmd, env)
            if measured.ok and direction == "down" and client != "curl to /dev/null":
                got = os.path.getsize(target) if os.path.exists(target) else -1
                if got != size:
                    return Measurement(False, message=f"downloaded {got} bytes of {size}")
                # What our own download waits for before it reports: the file on the disk.
                started = time.monotonic()
                fd = os.open(target, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
                measured.durable = measured.seconds + time.monotonic() - started
            return measured
        finally:
            if os.path.exists(target):
                os.remove(target)

    # ---- the runs -----------------------------------------------------------

    def measure_idle(self, runs):
        """External commands moving 0 bytes: their start-up, taken off every run of theirs."""
        if 0 not in self.files:
            self.make_file(0)
        for direction in ("up", "down"):
            for scheme in ("http", "https"):
                for client in self.clients(direction):
                    if client.startswith("window") or client == "storage":
                        continue
                    taken = [self.measure(client, direction, scheme, 0) for _ in range(runs)]
                    if any(m is None for m in taken):
                        continue
                    good = [m for m in taken if m.ok]
                    if good:
                        seconds = [m.seconds for m in good]
                        # The start-up's noise: how far its runs spread. A transfer shorter
                        # than that is lost in it.
                        self.idle[(direction, scheme, client)] = (
                            statistics.median(seconds), statistics.median(m.cpu for m in good),
                            statistics.median(m.rss_kib for m in good), max(seconds) - min(seconds))

    def measure_transfers(self, sizes, runs):
        for size in sizes:
            log(f"transfers of {size_name(size)}: making the file")
            self.make_file(size)
            for direction in ("up", "down"):
                for scheme in ("http", "https"):
                    log(f"  {direction} {scheme}, {runs} runs")
                    clients = self.clients(direction)
                    for run in range(runs):
                        # Each run starts with another client: whichever comes first after a
                        # pause pays for memory the machine has to hand out afresh (a virtual
                        # machine's host takes back pages that were free for a while).
                        for client in clients[run % len(clients):] + clients[:run % len(clients)]:
                            measured = self.measure(client, direction, scheme, size)
                            if measured is None:
                                continue
                            idle = self.idle.get((direction, scheme, client))
                            if idle and measured.ok:
                                measured.in_noise = measured.seconds - idle[0] <= idle[3]
                                measured.seconds = max(measured.seconds - idle[0], 1e-6)
                                if measured.durable is not None:
                                    measured.durable = max(measured.durable - idle[0], 1e-6)
                                measured.cpu = max(measured.cpu - idle[1], 0.0)
                                measured.rss_kib -= idle[2]
                            self.results.setdefault((size, direction, scheme, client), []).append(measured)
            os.remove(self.files.pop(size))

    def measure_checks(self, sizes, runs):
        """One core's MD5 rate, and downloads whose ETag is the true MD5 (checked) beside the same
        downloads without an ETag (unchecked), taken in turns so that both meet the same machine."""
        self.md5_rates = []
        self.checks = {}  # (size, scheme, client, checked) -> [Measurement]
        for size in sizes:
            # The sink works out an object's MD5 at its first request and keeps it.
            urllib.request.urlopen(urllib.request.Request(f"http://{self.endpoint}/bench/md5-size-{size}",
                                                          method="HEAD"), timeout=600).close()
            for scheme in ("http", "https"):
                log(f"checked downloads of {size_name(size)} over {scheme}, {runs} runs")
                for _ in range(runs):
                    _, _, _, _, out, _ = run_process([self.tool("bench_transfer"), "md5", "1024"], self.env)
                    fields = parse_fields(out)
                    if fields.get("ok") == "1":
                        self.md5_rates.append(int(fields["mib"]) / float(fields["seconds"]))
                    for client in CHECKED_CLIENTS:
                        for checked in (False, True):
                            key = f"{'md5' if checked else 'noetag'}-size-{size}"
                            self.checks.setdefault((size, scheme, client, checked), []).append(
                                self.measure(client, "down", scheme, size, key=key))

    def measure_disk(self, runs):
        log(f"disk: dd of 1 GiB with conv=fsync, {runs} runs")
        target = self.path("dd.bin")
        for _ in range(runs):
            started = time.monotonic()
            subprocess.run(["dd", "if=/dev/zero", f"of={target}", "bs=1M", "count=1024", "conv=fsync"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            self.dd.append(time.monotonic() - started)
            os.remove(target)

    def measure_listings(self, runs):
        self.listings = {}
        for keys in (1000, 10000, 100000):
            log(f"listing of {keys} keys, {runs} runs")
            body = self.path(f"list-{keys}.xml")
            subprocess.run(["curl", "-sS", "-f", "-o", body, f"http://{self.endpoint}/bench/keys-{keys}"],
                           env=self.env, check=True)
            window = []
            for _ in range(runs):
                code, _, _, _, out, err = run_process([self.tool("bench_window"), "list", self.ini, f"keys-{keys}"],
                                                      self.env)
                fields = parse_fields(out)
                if code != 0 or fields.get("ok") != "1" or int(fields.get("listed", -1)) != keys:
                    window.append(None)
                    log(f"    failed: {short_error(err)} {fields}")
                    continue
                window.append(fields)
            _, _, _, _, out, _ = run_process([self.tool("bench_xml_parse"), body, str(runs)], self.env)
            parses = [float(parse_fields(line)["seconds"]) for line in out.splitlines() if "seconds=" in line]
            self.listings[keys] = (os.path.getsize(body), [w for w in window if w], parses)
            os.remove(body)

    def measure_startup(self, count):
        log(f"start-up, {count} runs")
        _, _, _, _, out, err = run_process([self.tool("bench_window"), "startup", self.ini, str(count)], self.env)
        self.startups = [float(parse_fields(line)["shown_ms"]) for line in out.splitlines() if "shown_ms=" in line]
        if not self.startups:
            log(f"    failed: {short_error(err)}")

    def measure_sparse(self):
        """A 10 GiB sparse file up and 10 GiB down, once each, for the memory they take."""
        self.sparse = []
        size = 10 * GiB
        free = shutil.disk_usage(self.tmp).free
        if free < size + 2 * GiB:
            self.sparse_note = f"skipped: {free / GiB:.1f} GiB free in {self.tmp}, 12 GiB needed"
            return
        available = 0
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) * 1024
        # Today's in-memory transfers would take the whole file: a ceiling keeps them from
        # taking the machine's memory from everything else.
        limit = min(8 * GiB, available // 2)
        self.sparse_note = f"address space limited to {limit / GiB:.1f} GiB"
        name = self.path("sparse-10G.bin")
        with open(name, "wb") as f:
            f.truncate(size)
        self.files[size] = name
        for direction in ("up", "down"):
            for client in ("window", "storage"):
                log(f"sparse 10 GiB: {client} {direction}")
                self.sparse.append((client, direction, self.measure(client, direction, "http", size, limit)))
        os.remove(self.files.pop(size))

    # ---- the tables -----------------------------------------------------------

    def cleanup(self):
        for process in [self.sink] + list(reversed(self.display_processes)):
            if process:
                process.kill()
                process.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def fmt(value, digits=0):
    return "–" if value is None else f"{value:.{digits}f}"


def machine_description():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = int(line.split()[1]) / (1 << 20)
    return f"{model}, {os.cpu_count()} CPUs, {memory:.0f} GiB RAM, Linux {platform.release()}"


def version_of(cmd):
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30).stdout.decode()
        return out.splitlines()[0].strip() if out else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def print_header(bench, args, sizes, runs):
    commit = subprocess.run(["git", "describe", "--always", "--dirty"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL).stdout.decode().strip() or "?"
    print(f"# s3app benchmark, {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}\n")
    print(f"- machine: {machine_description()}")
    print(f"- program: commit {commit}, Release build; {runs} runs of each case, shown as median (min–max)")
    print(f"- loopback sink: bench/sink_server on {bench.endpoint}, HTTP and HTTPS (throwaway CA through SSL_CERT_FILE)")
    print(f"- files: random bytes, {', '.join(size_name(s) for s in sizes)}; downloads and dd in {args.dir or tempfile.gettempdir()}")
    peers = []
    for name, program in bench.peers.items():
        if not program:
            peers.append(f"{name} not installed")
        elif name == "boto3":
            peers.append("boto3 " + version_of([program, "-c", "import boto3; print(boto3.__version__)"]))
        elif name == "rclone":
            peers.append(version_of([program, "version"]))
        else:
            peers.append(version_of([program, "--version"]))
    print(f"- {version_of(['curl', '--version'])}; " + ("; ".join(peers) if peers else "peers not run (--no-peers)"))
    print()


def good_runs(bench, size, direction, scheme, client):
    return [m for m in bench.results.get((size, direction, scheme, client), []) if m.ok]


def median_rate(bench, size, direction, scheme, client):
    """MiB/s of the median run, None when there is none or it is lost in start-up noise."""
    good = good_runs(bench, size, direction, scheme, client)
    rates = [size / MiB / m.seconds for m in good if not m.in_noise]
    return statistics.median(rates) if rates and len(rates) * 2 > len(good) else None


def median_durable_rate(bench, size, direction, scheme, client):
    """Like median_rate, for the time until the file is on the disk."""
    good = [m for m in good_runs(bench, size, direction, scheme, client) if m.durable is not None]
    rates = [size / MiB / m.durable for m in good if not m.in_noise]
    return statistics.median(rates) if rates and len(rates) * 2 > len(good) else None


def print_transfers(bench, sizes):
    dd_rate = [1024 / s for s in bench.dd]
    print("## The disk's durable write limit\n")
    print("| what | MiB/s | s per GiB |")
    print("|---|---|---|")
    print(f"| dd if=/dev/zero bs=1M count=1024 conv=fsync | {fmt_range(dd_rate)} | {fmt_range(bench.dd, 2)} |\n")

    print("## File transfers\n")
    print("Rows: the window = the real window offscreen (click, transfer thread, storage client, progress into a "
          "live event loop, file at both ends)" +
          f"; window multipart and storage multipart = the same with MultipartThreshold={MULTIPART_THRESHOLD_MIB}, "
          "so a larger file goes in parts of 64 MiB (the sink discards them)" +
          ("; the window, Xvfb + AT-SPI = the same on an X display with Qt's accessibility bridge on and an AT-SPI "
           "bus running, as a desktop with a screen reader has it" if bench.display_env else "") +
          "; storage = TS3Storage alone with file streams (a download goes into a temporary file that is flushed, renamed over the target and its folder flushed, as the window's does); "
          "curl --http1.0 on the same URL and file; rclone, boto3 and s3cmd with one PUT, path style, and their own "
          "way of downloading (rclone fetches a file of 250 MiB or more in 4 parallel ranges; boto3 and s3cmd in "
          "one GET). External commands are timed whole, less the median of the same command moving 0 bytes (their "
          "start-up); their CPU and RSS above idle likewise. A run no longer than the spread of those start-ups "
          "is \"within start-up noise\": no rate can be told from it. Durable: a download until its file is on the "
          "disk; the window and the storage client flush before they report, a peer's run is followed by an "
          "fsync of its file, timed the same way. Each run starts with another client in turn, so that none "
          "always comes first. Status events: calls of the window's status line (window) or of the storage "
          "client's hook (storage). Main-loop pause: worst lateness of a 10 ms timer on the window's thread.\n")
    for size in sizes:
        print(f"### {size_name(size)}\n")
        print("| direction | scheme | client | MiB/s | durable MiB/s | × window | CPU s/GiB "
              "| peak RSS above idle, MiB | status events | worst main-loop pause, ms |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for direction in ("up", "down"):
            for scheme in ("http", "https"):
                base_rate = median_rate(bench, size, direction, scheme, "window")
                for client in bench.clients(direction):
                    taken = bench.results.get((size, direction, scheme, client))
                    lead = f"| {direction} | {scheme} | {client} |"
                    if taken is None:
                        if client in bench.peers:
                            print(f"{lead} not installed | | | | | | |")
                        continue
                    good = [m for m in taken if m.ok]
                    if not good:
                        print(f"{lead} failed: {taken[0].message} | | | | | | |")
                        continue
                    failed = f" ({len(taken) - len(good)} failed)" if len(good) < len(taken) else ""
                    clear = [m for m in good if not m.in_noise]
                    rate = median_rate(bench, size, direction, scheme, client)
                    if rate is None:
                        rate_text = "within start-up noise"
                    else:
                        rate_text = fmt_range([size / MiB / m.seconds for m in clear])
                        if len(clear) < len(good):
                            rate_text += f", {len(good) - len(clear)} within start-up noise"
                    durable = [size / MiB / m.durable for m in clear if m.durable is not None and direction == "down"]
                    has_file = any(m.durable is not None for m in good)
                    if direction == "down" and has_file and median_durable_rate(bench, size, direction, scheme,
                                                                               client) is None:
                        durable_text = "within start-up noise"
                    else:
                        durable_text = fmt_range(durable)
                    ratio = fmt(rate / base_rate, 2) if rate and base_rate else "–"
                    cpu = statistics.median(m.cpu for m in good) / (size / GiB)
                    # Start-up noise can put a command's peak a little below its own idle one.
                    rss = max(statistics.median(m.rss_kib for m in good) / 1024, 0)
                    events = [m.events for m in good if m.events is not None]
                    pauses = [m.pause_ms for m in good if m.pause_ms is not None]
                    print(f"{lead} {rate_text}{failed} | {durable_text} | {ratio} | {cpu:.2f} "
                          f"| {rss:.0f} | {fmt(statistics.median(events)) if events else '–'} "
                          f"| {fmt_range(pauses, 1)} |")
        print()
    print_targets(bench, sizes, dd_rate)


def print_targets(bench, sizes, dd_rate):
    size = max(sizes)
    print(f"### The window against its targets (ratios of medians in this run)\n")
    print("| target | measured | met |")
    print("|---|---|---|")

    def row(text, value, goal, higher_is_better=True, digits=2):
        if value is None:
            print(f"| {text} | – | – |")
            return
        met = value >= goal if higher_is_better else value <= goal
        print(f"| {text} | {value:.{digits}f} | {'yes' if met else 'no'} |")

    def ratio(a, b):
        return a / b if a and b else None

    peers = ("rclone", "boto3", "s3cmd")

    def best_peer(size, direction, scheme, rate=median_rate):
        rates = [r for r in (rate(bench, size, direction, scheme, p) for p in peers) if r]
        return max(rates) if rates else None

    for each in sizes:
        for direction in ("up", "down"):
            for scheme in ("http", "https"):
                row(f"{size_name(each)} {direction} {scheme}: window / storage alone ≥ 0.9",
                    ratio(median_rate(bench, each, direction, scheme, "window"),
                          median_rate(bench, each, direction, scheme, "storage")), 0.9)
    windows = ["window"] + (["window, Xvfb + AT-SPI"] if bench.display_env else [])
    for scheme, goal in (("http", 5.0), ("https", 1.0)):
        for window in windows:
            row(f"{size_name(size)} up {scheme}: {window} / best of rclone, boto3, s3cmd ≥ {goal}",
                ratio(median_rate(bench, size, "up", scheme, window), best_peer(size, "up", scheme)), goal)
    dd_seconds = statistics.median(bench.dd) * size / GiB if bench.dd else None
    for scheme in ("http", "https"):
        window = median_rate(bench, size, "down", scheme, "window")
        row(f"{size_name(size)} down {scheme}: window / best durable of rclone, boto3, s3cmd ≥ 1.25",
            ratio(window, best_peer(size, "down", scheme, median_durable_rate)), 1.25)
        wire = median_rate(bench, size, "down", scheme, "curl to /dev/null")
        limits = [t for t in (dd_seconds, size / MiB / wire if wire else None) if t]
        row(f"{size_name(size)} down {scheme}: window time / the slower of dd conv=fsync and curl to /dev/null ≤ 1.15",
            ratio(size / MiB / window if window else None, max(limits) if limits else None), 1.15, False)
    for scheme in ("http", "https"):
        row(f"{size_name(size)} up {scheme}: window multipart / window (one PUT) ≥ 0.9",
            ratio(median_rate(bench, size, "up", scheme, "window multipart"),
                  median_rate(bench, size, "up", scheme, "window")), 0.9)
    worst_rss = max((statistics.median(m.rss_kib for m in ms if m.ok) / 1024
                     for (s, _, _, c), ms in bench.results.items() if s == size and c.startswith("window") and any(
                         m.ok for m in ms)), default=None)
    # A transfer on eight connections keeps a few MiB in flight on each of them.
    row(f"{size_name(size)} window: peak RSS above idle ≤ 128 MiB with 8 connections (worst median)", worst_rss,
        128, False, 0)
    pauses = [m.pause_ms for (s, _, _, c), ms in bench.results.items() if s == size and c == "window" for m in ms
              if m.ok and m.pause_ms is not None]
    row(f"{size_name(size)} window: worst main-loop pause ≤ 50 ms (worst run)", max(pauses) if pauses else None, 50,
        False, 1)
    print()


def print_listings(bench):
    print("## Listings\n")
    print("\"List bucket items\" in the window against the sink serving a ListBucketResult of that many keys: the "
          "click (request, parse, list and tree) and the worst lateness of a 10 ms timer on the window's thread "
          "while it ran and the window painted the result; then opening the tree's top node. Beside it, "
          "libxml2's xmlReadMemory of the same body alone.\n")
    print("| keys | body, MiB | listing handler, s | libxml2 parse, s | × parse | worst main-loop pause, ms "
          "| RSS above idle, MiB | opening the top node, s | pause on opening, ms |")
    print("|---|---|---|---|---|---|---|---|---|")
    for keys, (size, window, parses) in bench.listings.items():
        if not window:
            print(f"| {keys} | {size / MiB:.1f} | failed | {fmt_range(parses, 3)} | | | | | |")
            continue
        handler = [float(w["seconds"]) for w in window]
        ratio = statistics.median(handler) / statistics.median(parses) if parses else None
        pause = [float(w["pause_ms"]) for w in window]
        rss = statistics.median((int(w["rss_peak_kib"]) - int(w["rss_idle_kib"])) / 1024 for w in window)
        opening = [float(w["open_seconds"]) for w in window]
        open_pause = [float(w["open_pause_ms"]) for w in window]
        print(f"| {keys} | {size / MiB:.1f} | {fmt_range(handler, 3)} | {fmt_range(parses, 3)} | {fmt(ratio, 2)} "
              f"| {fmt_range(pause, 1)} | {rss:.0f} | {fmt_range(opening, 3)} | {fmt_range(open_pause, 1)} |")
    print()


def print_startup(bench):
    print("## Start-up\n")
    print("| what | ms |")
    print("|---|---|")
    print(f"| spawn to the end of the window's first paint (offscreen), {len(bench.startups)} runs "
          f"| {fmt_range(bench.startups, 1)} |\n")


def print_sparse(bench, sizes):
    print("## A 10 GiB sparse file, for memory\n")
    print(f"Once each, over HTTP; {bench.sparse_note}. The upload goes in parts of 64 MiB, since 10 GiB is above the "
          "default MultipartThreshold (5120 MiB). Peak RSS above idle should not grow with the file's size.\n")
    print("| client | direction | result | MiB/s | peak RSS above idle, MiB | same at "
          f"{size_name(max(sizes))}, MiB |")
    print("|---|---|---|---|---|---|")
    for client, direction, m in bench.sparse:
        same = [x.rss_kib / 1024 for x in bench.results.get((max(sizes), direction, "http", client), []) if x.ok]
        same_text = f"{statistics.median(same):.0f}" if same else "–"
        if m is None:
            continue
        result = "ok" if m.ok else f"failed: {m.message}"
        rate = f"{10 * 1024 / m.seconds:.0f}" if m.ok else "–"
        rss = f"{m.rss_kib / 1024:.0f}" if m.rss_kib else "–"
        print(f"| {client} | {direction} | {result} | {rate} | {rss} | {same_text} |")
    print()


def print_checks(bench, sizes):
    md5 = statistics.median(bench.md5_rates) if bench.md5_rates else None
    print("## Checked downloads\n")
    print("The same download with the object's true ETag (the MD5 of its bytes, which the client then checks as "
          "they arrive) and without an ETag (nothing to check), in turns; storage = TS3Storage alone with a file "
          "stream and one fsync at the end, storage, no fsync = the same leaving the file in the page cache (the "
          "transfer without the disk's part), window = the real window offscreen. One core's MD5 rate: bench_transfer "
          f"hashing 1 GiB in memory, {fmt_range(bench.md5_rates)} MiB/s. Target: checked ≥ 0.9 × the lesser of the "
          "unchecked rate and the MD5 rate (ratios of medians). Uploads have no such pair: a single PUT is hashed "
          "as it goes out whatever the answer's ETag turns out to be, since that comes only after the body; their "
          "rates are in the transfer tables, beside curl's.\n")
    print("| size | scheme | client | unchecked, MiB/s | checked, MiB/s | CPU s/GiB unchecked → checked "
          "| checked / min(unchecked, MD5) | met |")
    print("|---|---|---|---|---|---|---|---|")
    for size in sizes:
        for scheme in ("http", "https"):
            for client in CHECKED_CLIENTS:
                row = []
                medians = []
                cpus = []
                for checked in (False, True):
                    taken = bench.checks.get((size, scheme, client, checked), [])
                    good = [m for m in taken if m.ok]
                    if not good:
                        row.append(f"failed: {taken[0].message}" if taken else "–")
                        medians.append(None)
                        continue
                    rates = [size / MiB / m.seconds for m in good]
                    failed = f" ({len(taken) - len(good)} failed)" if len(good) < len(taken) else ""
                    row.append(fmt_range(rates) + failed)
                    medians.append(statistics.median(rates))
                    cpus.append(statistics.median(m.cpu for m in good) / (size / GiB))
                unchecked, checked = medians
                bound = min(unchecked, md5) if unchecked and md5 else None
                ratio = checked / bound if checked and bound else None
                cpu = " → ".join(f"{c:.2f}" for c in cpus)
                print(f"| {size_name(size)} | {scheme} | {client} | {row[0]} | {row[1]} | {cpu} | {fmt(ratio, 2)} "
                      f"| {'–' if ratio is None else 'yes' if ratio >= 0.9 else 'no'} |")
    print()


def measure_paged_listings(bench, args, runs):
    paged = paged_listings.PagedListings(bench, run_process, parse_fields, short_error, log)
    paged_keys = args.paged_keys or ("100000" if args.quick else "1000000")
    paged.measure_loopback([int(k) for k in paged_keys.split(",") if k], runs)
    if not args.no_delayed:
        paged.measure_delayed([int(k) for k in args.delayed_keys.split(",") if k], runs, args.rtt)
    return paged


def measure_relay(bench, args, runs):
    relay = relay_transfers.RelayTransfers(bench, args, run_process, parse_fields, short_error, log)
    relay.measure(runs)
    return relay


def measure_folders(bench, args, runs):
    folders = folder_transfers.FolderTransfers(bench, args, run_process, parse_fields, short_error, log)
    folders.measure(runs)
    return folders


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tools", required=True, help="folder of the built benchmark tools")
    parser.add_argument("--quick", action="store_true", help="64 MiB only, 3 runs")
    parser.add_argument("--runs", type=int, help="runs of each case (default 5, 3 with --quick)")
    parser.add_argument("--sparse", action="store_true", help="also move a 10 GiB sparse file, for memory")
    parser.add_argument("--no-peers", action="store_true", help="leave out rclone, boto3 and s3cmd")
    parser.add_argument("--display", action="store_true",
                        help="also run the window on Xvfb with the accessibility bridge on (AT-SPI bus)")
    parser.add_argument("--dir", help="where the temporary folder goes (downloads and dd write there)")
    parser.add_argument("--paged-keys",
                        help="keys of the loopback listings in pages, comma-separated (default 1000000, "
                             "100000 with --quick)")
    parser.add_argument("--delayed-keys", default="100000",
                        help="keys of the listings over the delayed link, comma-separated (default 100000)")
    parser.add_argument("--rtt", type=int, default=50, help="round trip of the delayed link in ms (default 50)")
    parser.add_argument("--no-delayed", action="store_true", help="leave out the listings over the delayed link")
    parser.add_argument("--only-paged", action="store_true", help="only the listings in pages")
    parser.add_argument("--only-checks", action="store_true",
                        help="only the MD5 rate and the checked against the unchecked downloads")
    parser.add_argument("--only-relay", action="store_true", help="only the capped and cut connections")
    parser.add_argument("--no-relay", action="store_true", help="leave out the capped and cut connections")
    parser.add_argument("--only-folders", action="store_true",
                        help="only the folders and many objects (against a Ceph RADOS Gateway of its own)")
    parser.add_argument("--no-folders", action="store_true", help="leave out the folders and many objects")
    parser.add_argument("--relay-connections", type=int, default=8,
                        help="Connections= in the s3app.ini of the capped and cut connections (default 8)")
    parser.add_argument("--relay-settings",
                        help="more [SERVICE] settings of that s3app.ini, comma-separated, e.g. "
                             "MultipartThreshold=64,PartSize=16 (default: none, the program's defaults)")
    args = parser.parse_args()
    runs = args.runs or (3 if args.quick else 5)
    sizes = [64 * MiB] if args.quick else [64 * MiB, GiB]

    bench = Bench(args)
    try:
        bench.make_certificates()
        bench.start_sink()
        bench.make_environment()
        if args.display:
            bench.start_display()
        bench.find_peers()
        log(f"temporary folder {bench.tmp}, sink on {bench.endpoint}")
        if args.only_checks:
            bench.measure_checks(sizes, runs)
            print_header(bench, args, sizes, runs)
            print_checks(bench, sizes)
            return
        if args.only_folders:
            folders = measure_folders(bench, args, runs)
            print_header(bench, args, [], runs)
            folder_transfers.print_rows(folders)
            return
        if args.only_relay:
            relay = measure_relay(bench, args, runs)
            print_header(bench, args, relay.sizes, runs)
            relay_transfers.print_rows(relay)
            return
        paged = measure_paged_listings(bench, args, runs)
        if args.only_paged:
            print_header(bench, args, [], runs)
            paged_listings.print_rows(paged)
            return
        bench.measure_disk(runs)
        log("start-up cost of the external commands (0-byte transfers)")
        bench.measure_idle(runs)
        bench.measure_transfers(sizes, runs)
        bench.measure_checks(sizes, runs)
        if args.sparse:
            bench.measure_sparse()
        bench.measure_listings(runs)
        bench.measure_startup(20)
        relay = None if args.no_relay else measure_relay(bench, args, runs)
        folders = None if args.no_folders else measure_folders(bench, args, runs)

        print_header(bench, args, sizes, runs)
        print_transfers(bench, sizes)
        print_checks(bench, sizes)
        if args.sparse:
            print_sparse(bench, sizes)
        print_listings(bench)
        paged_listings.print_rows(paged)
        print_startup(bench)
        if relay:
            relay_transfers.print_rows(relay)
        if folders:
            folder_transfers.print_rows(folders)
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
