"""Folders and many objects against a real store: a folder of many small files and one of fewer large ones,
up and down, and deleting many keys, through the window beside rclone, the AWS CLI and s3cmd.

The store is a Ceph RADOS Gateway of the benchmark's own (tools/rgw-launcher.sh: one monitor, one OSD in
memory), since a sink that keeps nothing cannot hand a folder back. Used by run_bench.py; standard library
only (boto3, where installed, fills and checks the bucket).
"""

import filecmp
import hashlib
import os
import shutil
import statistics
import subprocess
import tempfile

from paged_listings import fmt_range

MiB = 1 << 20
PEERS = ("rclone", "aws", "s3cmd")
BUCKET = "folders"

# Lists, fills and empties the bucket for the runs: not timed.
STORE_SCRIPT = r"""
import sys
import concurrent.futures
import boto3
import botocore.config
url, key, secret, op, bucket, prefix = sys.argv[1:7]
s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id=key, aws_secret_access_key=secret,
                  region_name="us-east-1",
                  config=botocore.config.Config(s3={"addressing_style": "path"}, max_pool_connections=32))
def keys():
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=prefix):
        for item in page.get("Contents", []):
            yield item["Key"], item["Size"]
if op == "make":
    try:
        s3.create_bucket(Bucket=bucket)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
elif op == "list":
    count = total = 0
    for _, size in keys():
        count += 1
        total += size
    print(count, total)
elif op == "empty":
    batch = []
    for name, _ in keys():
        batch.append({"Key": name})
        if len(batch) == 1000:
            s3.delete_objects(Bucket=bucket, Delete={"Objects": batch, "Quiet": True})
            batch = []
    if batch:
        s3.delete_objects(Bucket=bucket, Delete={"Objects": batch, "Quiet": True})
elif op == "fill":
    count = int(sys.argv[7])
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda i: s3.put_object(Bucket=bucket, Key=f"{prefix}{i // 1000:03d}/k-{i:06d}", Body=b""),
                      range(count)))
"""


class Rgw:
    """A gateway of the benchmark's own, started once for every row."""

    def __init__(self, bench, log):
        launcher = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "rgw-launcher.sh")
        self.directory = tempfile.mkdtemp(prefix="rgw-", dir=bench.tmp)
        # Room for every client's copy of the large folder at once, in memory.
        self.process = subprocess.Popen(["bash", launcher, "--directory", self.directory, "--store-bytes",
                                         str(12 << 30)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=open(os.path.join(bench.tmp, "rgw.log"), "w"))
        fields = {}
        while "PORT" not in fields:
            line = self.process.stdout.readline().decode()
            if not line:
                raise RuntimeError("the gateway did not start (see rgw.log in the temporary folder)")
            name, _, value = line.strip().partition(" ")
            fields[name] = value
        self.key, self.secret, self.port = fields["ACCESS_KEY"], fields["SECRET_KEY"], int(fields["PORT"])
        self.endpoint = f"127.0.0.1:{self.port}"
        log(f"gateway on {self.endpoint}")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()


def make_tree(root, count, size, folders):
    """count files of size bytes (random), spread over folders folders, two levels deep."""
    for i in range(count):
        folder = os.path.join(root, f"d{i % folders:02d}", f"e{(i // folders) % 4}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f-{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(size))


def same_tree(a, b):
    """Whether b holds exactly a's files with a's bytes; the first difference otherwise."""
    for root, _, files in os.walk(a):
        for name in files:
            left = os.path.join(root, name)
            right = os.path.join(b, os.path.relpath(left, a))
            if not os.path.isfile(right) or not filecmp.cmp(left, right, shallow=False):
                return False, f"{os.path.relpath(left, a)} differs or is missing"
    extra = sum(len(files) for _, _, files in os.walk(b)) - sum(len(files) for _, _, files in os.walk(a))
    return (extra == 0), ("identical" if extra == 0 else f"{extra} files too many")


class FolderTransfers:
    """Runs the rows; bench is run_bench's Bench (its tools, temporary folder, environment and peers)."""

    def __init__(self, bench, args, run_process, parse_fields, short_error, log):
        self.bench, self.args = bench, args
        self.run_process, self.parse_fields, self.short_error, self.log = run_process, parse_fields, short_error, log
        self.rows = []  # (title, direction, {client: [Run]})
        self.notes = []
        self.python = bench.peers.get("boto3")

    # ---- helpers --------------------------------------------------------------

    def store(self, op, prefix="", *more):
        out = subprocess.run([self.python, "-c", STORE_SCRIPT, f"http://{self.rgw.endpoint}", self.rgw.key,
                              self.rgw.secret, op, BUCKET, prefix, *map(str, more)], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=3600).stdout.decode()
        return out.split()

    def ini(self):
        path = self.bench.path("s3app-folders.ini")
        with open(path, "w") as f:
            f.write(f"[KEYS]\nPublicKey={self.rgw.key}\nPrivateKey={self.rgw.secret}\n\n[SERVICE]\n"
                    f"Endpoint={self.rgw.endpoint}\n")
        return path

    def peer_env(self):
        env = dict(self.bench.env)
        env.update({"AWS_ACCESS_KEY_ID": self.rgw.key, "AWS_SECRET_ACCESS_KEY": self.rgw.secret,
                    "AWS_DEFAULT_REGION": "us-east-1", "RCLONE_S3_ACCESS_KEY_ID": self.rgw.key,
                    "RCLONE_S3_SECRET_ACCESS_KEY": self.rgw.secret, "RCLONE_S3_PROVIDER": "Ceph"})
        return env

    def s3cfg(self):
        path = self.bench.path("s3cfg-folders")
        with open(path, "w") as f:
            f.write(f"[default]\naccess_key = {self.rgw.key}\nsecret_key = {self.rgw.secret}\n"
                    f"host_base = {self.rgw.endpoint}\nhost_bucket = {self.rgw.endpoint}\nuse_https = False\n")
        return path

    def command(self, client, op, folder, prefix):
        """op: up (folder to prefix), down (prefix into folder) or delete (every key under prefix)."""
        endpoint = f"http://{self.rgw.endpoint}"
        if client == "program":
            mode = {"up": "putfolder", "down": "getprefix", "delete": "deleteprefix"}[op]
            return [self.bench.tool("bench_window"), mode, self.ini(), BUCKET, prefix] + ([folder] if folder else [])
        program = self.peers.get(client)
        if not program:
            return None
        if client == "rclone":
            remote = f":s3,endpoint='{endpoint}':{BUCKET}/{prefix}"
            common = [program, "--config", self.bench.path("rclone.conf"), "-q"]
            return {"up": [*common, "copy", folder, remote], "down": [*common, "copy", remote, folder],
                    "delete": [*common, "delete", remote]}[op]
        if client == "aws":
            common = [program, "--endpoint-url", endpoint, "--only-show-errors", "s3"]
            url = f"s3://{BUCKET}/{prefix}"
            return {"up": [*common, "cp", "--recursive", folder, url], "down": [*common, "cp", "--recursive", url, folder],
                    "delete": [*common, "rm", "--recursive", url]}[op]
        if client == "s3cmd":
            common = [program, "-c", self.s3cfg(), "--no-progress", "--quiet"]
            url = f"s3://{BUCKET}/{prefix}"
            # s3cmd keeps the folder's own name below the target: its contents go, as the others send them.
            return {"up": [*common, "put", "--recursive", folder.rstrip("/") + "/", url],
                    "down": [*common, "get", "--recursive", url, folder.rstrip("/") + "/"],
                    "delete": [*common, "del", "--recursive", "--force", url]}[op]
        return None

    def run(self, client, op, folder, prefix):
        cmd = self.command(client, op, folder, prefix)
        if cmd is None:
            return None
        env = self.bench.env if client == "program" else self.peer_env()
        code, wall, _, rss, out, err = self.run_process(cmd, env, timeout=3600)
        if client == "program":
            fields = self.parse_fields(out)
            ok = code == 0 and fields.get("ok") == "1"
            return {"ok": ok, "seconds": float(fields.get("seconds", wall)),
                    "rss": (int(fields.get("rss_peak_kib", 0)) - int(fields.get("rss_idle_kib", 0))) / 1024,
                    "message": fields.get("message") or f"exit {code}: {self.short_error(err)}"}
        return {"ok": code == 0, "seconds": wall, "rss": rss / 1024,
                "message": "" if code == 0 else f"exit {code}: {self.short_error(err)}"}

    # ---- the rows -------------------------------------------------------------

    def measure_tree(self, title, count, size, runs):
        source = self.bench.path(f"tree-{count}")
        make_tree(source, count, size, 20)
        total = count * size
        clients = ["program"] + [p for p in PEERS if self.peers.get(p)]
        up, down = {}, {}
        roots = {}
        for run_index in range(runs):
            order = clients[run_index % len(clients):] + clients[:run_index % len(clients)]
            for client in order:
                prefix = f"{client}-{run_index}/"
                taken = self.run(client, "up", source, prefix)
                # The window keeps a dropped folder's own name as the first segment of its keys.
                roots[client] = prefix + (os.path.basename(source) + "/" if client == "program" else "")
                if taken is None:
                    continue
                if taken["ok"]:
                    listed = self.store("list", prefix)
                    taken["checked"] = listed == [str(count), str(total)]
                    taken["check"] = "every key, every byte" if taken["checked"] else f"the bucket holds {listed}"
                up.setdefault(client, []).append(taken)
            # Every client fetches the same keys: the program's upload when it is whole.
            whole = up.get("program") and up["program"][-1]["ok"] and up["program"][-1].get("checked")
            for client in order:
                target = self.bench.path(f"down-{client}")
                shutil.rmtree(target, ignore_errors=True)
                os.makedirs(target)
                got = self.run(client, "down", target, roots["program"] if whole else roots.get(client, ""))
                if got is not None:
                    if got["ok"]:
                        got["checked"], got["check"] = same_tree(source, target)
                    down.setdefault(client, []).append(got)
                shutil.rmtree(target, ignore_errors=True)
            for client in clients:
                self.store("empty", f"{client}-{run_index}/")
        shutil.rmtree(source, ignore_errors=True)
        self.rows.append((f"{count:,} files of {size // 1024:,} KiB ({total / MiB:,.0f} MiB)", "up", up))
        self.rows.append((f"{count:,} files of {size // 1024:,} KiB ({total / MiB:,.0f} MiB)", "down", down))

    def measure_delete(self, keys, runs):
        clients = ["program"] + [p for p in PEERS if self.peers.get(p) and p != "s3cmd"]
        taken_by = {}
        for run_index in range(runs):
            for client in clients:
                prefix = f"del-{client}-{run_index}/"
                self.log(f"filling {keys:,} keys under {prefix}")
                self.store("fill", prefix, keys)
                taken = self.run(client, "delete", None, prefix)
                if taken is None:
                    continue
                left = self.store("list", prefix)
                taken["checked"] = left == ["0", "0"]
                taken["check"] = "none left" if taken["checked"] else f"{left[0]} left"
                taken_by.setdefault(client, []).append(taken)
                self.store("empty", prefix)
        self.rows.append((f"deleting {keys:,} keys under a prefix", "delete", taken_by))

    def measure(self, runs):
        if not self.python:
            self.notes.append("boto3 is missing: it fills and checks the bucket, so the folder rows were left out")
            return
        self.peers = {"rclone": self.bench.peers.get("rclone"), "s3cmd": self.bench.peers.get("s3cmd"),
                      "aws": None if self.args.no_peers else shutil.which("aws")}
        self.rgw = Rgw(self.bench, self.log)
        try:
            self.store("make")
            small = 1000 if self.args.quick else 10000
            self.log(f"folders: {small:,} files of 4 KiB, {runs} runs")
            self.measure_tree("small", small, 4096, runs)
            large = 20 if self.args.quick else 100
            self.log(f"folders: {large} files of 10 MiB, {runs} runs")
            self.measure_tree("large", large, 10 * MiB, runs)
            self.measure_delete(10000 if self.args.quick else 100000, min(runs, 3))
        finally:
            self.rgw.stop()


def print_rows(rows):
    if not rows.rows and not rows.notes:
        return
    print("## Folders and many objects\n")
    print("Against a Ceph RADOS Gateway of the benchmark's own (one OSD in memory) over loopback; the program is the "
          "window driven as a user drives it (a folder dropped on it; a prefix down into a folder; Delete item "
          "with a prefix), with the program's defaults. Peers with their defaults: `rclone copy` / `rclone delete`, "
          "`aws s3 cp --recursive` / `aws s3 rm --recursive`, `s3cmd put/get --recursive`. Each client uploads "
          "under a prefix of its own and downloads the program's upload. Checked: after an upload the bucket "
          "holds every key with every byte; a download is byte for byte the folder sent; after a delete no key "
          "is left. Peak RSS: the program's above its idle window, the peers' whole.\n")
    print("| objects | direction | client | s | checked | peak RSS, MiB | best peer's s ÷ program's |")
    print("|---|---|---|---|---|---|---|")
    for title, direction, by_client in rows.rows:
        good = {c: [r for r in rs if r["ok"]] for c, rs in by_client.items()}
        peers = [statistics.median(r["seconds"] for r in rs) for c, rs in good.items() if c != "program" and rs]
        program = good.get("program") or []
        ratio = f"{min(peers) / statistics.median(r['seconds'] for r in program):.2f}" if peers and program else "–"
        for client in ("program",) + PEERS:
            taken = by_client.get(client)
            if not taken:
                continue
            ok = good[client]
            if not ok:
                print(f"| {title} | {direction} | {client} | failed: {taken[0]['message']} | | | |")
                continue
            checked = sum(1 for r in ok if r.get("checked"))
            check = f"{checked} of {len(ok)}" + ("" if checked == len(ok) else
                                                 ": " + next(r["check"] for r in ok if not r.get("checked")))
            print(f"| {title} | {direction} | {client} | {fmt_range([r['seconds'] for r in ok], 2)} | {check} "
                  f"| {fmt_range([r['rss'] for r in ok])} | {ratio if client == 'program' else ''} |")
    print()
    for note in rows.notes:
        print(f"- {note}")
    if rows.notes:
        print()
