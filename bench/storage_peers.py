#!/usr/bin/python3
"""The engine's uploads side by side with aws-cli, rclone and a bare loop of
parallel PUTs, against a Ceph S3 gateway of the benchmark's own (bluestore,
reached directly), all in one run with the runs of each data set interleaved.

    bench/storage_peers.py BUILD_DIR [--part limit|delta|all] [--rounds N]
                           [--scratch DIR] [--quick]

BUILD_DIR is a build tree with ZEPRAUploaderCLICore, zepra_local_platform and
the updater package. The engine runs as a program, end to end: it signs in at
the local platform stand-in, registers the build, uploads it and finishes, as
a user's run does (sign-in and register included in its time).

limit: (a) 4 x 256 MiB, (b) 10,000 files of 1-16 KiB, (c) one 3 GiB file;
  the engine (delta uploads off), `aws s3 cp --recursive` and `rclone copy`
  at their defaults and at the engine's concurrency (8 requests in flight,
  8 MiB parts above 16 MiB), and a bare loop of parallel PUTs (boto3 in 8
  processes, 8 MiB objects) with the same bytes. Wall time, rate, peak RSS.
delta: build A of 1 GiB in 200 files; B = A with 1 % of the files changed,
  and B' = A with 8 MiB changed in place in its 512 MiB file. The engine's
  delta upload of B after A against its full upload of B, and against
  `aws s3 sync` and `rclone sync` from A's prefix (copied server-side to B's
  first, as those tools would go on from the last build) to B's. Bytes the
  storage received are counted by the tests' logging proxy in front of the
  gateway (every tool goes through it in this part).

Every figure is printed as a table, with ratios to the engine. Data, the
cluster and the logs live in one scratch folder (default: a new one under
$TMPDIR), removed at the end; the gateway's bluestore file there grows to
16 GiB at most (a sparse file that keeps what it once held, though every
tool's objects are deleted after its run), so the folder needs about 24 GiB
free. Needs the Debian packages of scripts/install-deps.sh (Ceph, awscli,
rclone, python3-boto3) and GNU time.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STORE = os.path.join(ROOT, "src", "apps", "stand_in", "object_storage")
MiB = 1024 * 1024
PART = 8 * MiB
THRESHOLD = 16 * MiB
CONCURRENCY = 8
USER = "demo@example.com"
PASSWORD = "demo-password"  # the stand-in's demo account, no real one's

BARE_PUTS = r'''
import multiprocessing, os, sys, json, boto3, botocore.config
def work(args):
    items, endpoint, ca, bucket = args
    client = boto3.client("s3", endpoint_url=endpoint, verify=ca,
                          config=botocore.config.Config(s3={"addressing_style": "path"}))
    for key, path, offset, length in items:
        with open(path, "rb") as f:
            f.seek(offset)
            client.put_object(Bucket=bucket, Key=key, Body=f.read(length))
if __name__ == "__main__":
    plan = json.load(open(sys.argv[1]))
    workers = plan["workers"]
    shares = [plan["items"][w::workers] for w in range(workers)]
    with multiprocessing.Pool(workers) as pool:
        pool.map(work, [(s, plan["endpoint"], plan["ca"], plan["bucket"]) for s in shares])
'''


def log(text):
    print(text, flush=True)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.scratch = args.scratch or tempfile.mkdtemp(prefix="zepra-bench-storage-")
        os.makedirs(self.scratch, exist_ok=True)
        self.children = []
        self.runs = 0

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    # --- set-up -----------------------------------------------------------

    def start(self):
        self.install = self.path("install")
        os.makedirs(self.install)
        shutil.copy2(os.path.join(self.build, "src", "apps", "ZEPRAUploaderCLICore"), self.install)
        credentials = {"bucket_name": "zepra-bench", "access_key": "AKIDZEPRABENCH000001",
                       "secret_key": "bench-secret-%016x" % random.getrandbits(64),
                       "region_name": "us-east-1"}
        self.credentials = credentials
        fd = os.open(self.path("storage.json"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as out:
            json.dump(credentials, out)
        with open(os.path.join(ROOT, "config", "deployment.local.json")) as f:
            self.deployment = json.load(f)
        self.write_deployment()
        package = os.path.join(self.build, "updater-package")
        platform = subprocess.Popen(
            [os.path.join(self.build, "src", "apps", "zepra_local_platform"),
             "--package", os.path.join(package, "ZEPRAUpdater.zip"),
             "--public-key", os.path.join(package, "updater-signing-public.pem"),
             "--output-dir", os.path.join(self.install, "local-platform"), "--port", "0",
             "--port-file", self.path("platform.port"),
             "--deployment-settings", os.path.join(self.install, "deployment.json"),
             "--storage-credentials", self.path("storage.json"), "--token-lifetime", "3600"],
            stdout=subprocess.DEVNULL, stderr=open(self.path("platform.log"), "w"))
        self.children.append(platform)
        self.platform_port = int(self.wait_file(self.path("platform.port")))
        tls = os.path.join(self.install, "local-platform", "tls")
        self.tls = {"cert": os.path.join(tls, "server.pem"), "key": os.path.join(tls, "server.key"),
                    "ca": os.path.join(self.install, "local-platform", "ca.pem")}
        log("== starting the Ceph gateway (bluestore) in %s" % self.path("ceph"))
        subprocess.run([os.path.join(ROOT, "scripts", "ceph-storage.sh"), "start",
                        "--dir", self.path("ceph"), "--cert", self.tls["cert"],
                        "--key", self.tls["key"], "--ca", self.tls["ca"],
                        "--info", self.path("ceph.json"), "--credentials", self.path("storage.json"),
                        "--bucket", credentials["bucket_name"], "--store", "bluestore",
                        "--size", "16", "--stop-with", str(os.getpid())], check=True,
                       stdout=subprocess.DEVNULL)
        with open(self.path("ceph.json")) as f:
            self.gateway = json.load(f)["endpoint"]
        self.endpoint = self.gateway
        self.write_deployment()
        with open(os.path.join(self.install, "config.json"), "w") as out:
            json.dump({"upload": {"part_size": PART, "multipart_threshold": THRESHOLD,
                                  "concurrency": CONCURRENCY, "delta": False}}, out)
        with open(self.path("aws-equal"), "w") as out:
            out.write("[default]\nregion = us-east-1\ns3 =\n  multipart_chunksize = %d\n"
                      "  multipart_threshold = %d\n  max_concurrent_requests = %d\n"
                      "  addressing_style = path\n" % (PART, THRESHOLD, CONCURRENCY))
        with open(self.path("aws-default"), "w") as out:
            out.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n")
        with open(self.path("bare.py"), "w") as out:
            out.write(BARE_PUTS)
        import boto3
        import botocore.config
        self.s3 = boto3.client(
            "s3", endpoint_url=self.gateway, verify=self.tls["ca"],
            aws_access_key_id=credentials["access_key"],
            aws_secret_access_key=credentials["secret_key"], region_name="us-east-1",
            config=botocore.config.Config(s3={"addressing_style": "path"}))

    def write_deployment(self, storage=None):
        settings = json.loads(json.dumps(self.deployment))
        for service, origins in settings["origins"].items():
            for env in origins:
                if service == "storage":
                    origins[env] = storage or getattr(self, "endpoint", "https://127.0.0.1:1")
                else:
                    origins[env] = "https://127.0.0.1:%d" % getattr(self, "platform_port", 1)
        with open(os.path.join(self.install, "deployment.json") + ".new", "w") as out:
            json.dump(settings, out)
        os.replace(os.path.join(self.install, "deployment.json") + ".new", os.path.join(self.install, "deployment.json"))

    def start_proxy(self):
        proxy = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(STORE, "storage_proxy.py"), "--upstream", self.gateway,
             "--upstream-ca", self.tls["ca"], "--cert", self.tls["cert"], "--key", self.tls["key"],
             "--port-file", self.path("proxy.port"), "--log", self.path("proxy.log")],
            stdout=subprocess.DEVNULL, stderr=open(self.path("proxy.err"), "w"))
        self.children.append(proxy)
        self.endpoint = "https://127.0.0.1:%s" % self.wait_file(self.path("proxy.port"))
        self.write_deployment()

    @staticmethod
    def wait_file(path):
        for _ in range(600):
            if os.path.exists(path) and os.path.getsize(path) > 0:
                with open(path) as f:
                    return f.read().strip()
            time.sleep(0.05)
        raise RuntimeError("%s did not appear" % path)

    def stop(self):
        for child in self.children:
            child.send_signal(signal.SIGTERM)
        for child in self.children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
        if os.path.isdir(self.path("ceph")):
            subprocess.run([os.path.join(ROOT, "scripts", "ceph-storage.sh"), "stop", "--dir",
                            self.path("ceph")], stdout=subprocess.DEVNULL)
        if not self.args.keep:
            shutil.rmtree(self.scratch, ignore_errors=True)

    # --- data ---------------------------------------------------------------

    def random_file(self, path, size):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open("/dev/urandom", "rb") as source, open(path, "wb") as out:
            while size > 0:
                chunk = source.read(min(size, 16 * MiB))
                out.write(chunk)
                size -= len(chunk)

    def tree_bytes(self, root):
        total = 0
        for folder, _, names in os.walk(root):
            for name in names:
                total += os.path.getsize(os.path.join(folder, name))
        return total

    def files(self, root):
        out = []
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                out.append((os.path.relpath(path, root), path, os.path.getsize(path)))
        return sorted(out)

    # --- runs ---------------------------------------------------------------

    def timed(self, argv, env, name):
        rss = self.path("rss.%d" % self.runs)
        merged = dict(os.environ)
        merged.update({"NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost"})
        for key, value in env.items():
            if value is None:
                merged.pop(key, None)
            else:
                merged[key] = value
        start = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss] + argv, env=merged,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seconds = time.monotonic() - start
        if done.returncode != 0:
            detail = done.stdout.decode(errors="replace")[-3000:]
            if name == "the engine":
                detail += self.engine_log_tail()[-3000:]
            raise RuntimeError("%s failed (%d): %s" % (name, done.returncode, detail))
        with open(rss) as f:
            peak = int(f.read().split()[-1]) / 1024.0
        return seconds, peak

    def prefix(self, tool):
        self.runs += 1
        return "%s-%d" % (tool, self.runs)

    def aws_env(self, config):
        return {"AWS_CONFIG_FILE": self.path(config), "AWS_SHARED_CREDENTIALS_FILE": self.path("none"),
                "AWS_ACCESS_KEY_ID": self.credentials["access_key"],
                "AWS_SECRET_ACCESS_KEY": self.credentials["secret_key"],
                "AWS_CA_BUNDLE": self.tls["ca"]}

    def rclone_env(self):
        return {"RCLONE_CONFIG_ZS3_TYPE": "s3", "RCLONE_CONFIG_ZS3_PROVIDER": "Other",
                "RCLONE_CONFIG_ZS3_ACCESS_KEY_ID": self.credentials["access_key"],
                "RCLONE_CONFIG_ZS3_SECRET_ACCESS_KEY": self.credentials["secret_key"],
                "RCLONE_CONFIG_ZS3_ENDPOINT": self.endpoint,
                "RCLONE_CONFIG_ZS3_REGION": "us-east-1",
                "RCLONE_CONFIG_ZS3_FORCE_PATH_STYLE": "true",
                # rclone 1.60's --ca-cert does not reach its S3 backend; Go
                # reads the system roots from here.
                "SSL_CERT_FILE": self.tls["ca"], "SSL_CERT_DIR": None, "AWS_CA_BUNDLE": None,
                "RCLONE_CONFIG": self.path("rclone.conf")}

    def bucket(self):
        return self.credentials["bucket_name"]

    def engine(self, source):
        seconds, peak = self.timed(
            [os.path.join(self.install, "ZEPRAUploaderCLICore"), "-g", "demo-game", "-s", source,
             "-d", "Benchmark build", "-id", USER, "-hp", "-hl"],
            {"ZEPRA_DEPLOYMENT_SETTINGS": os.path.join(self.install, "deployment.json"), "ZEPRA_PASSWORD": PASSWORD,
             "LOCALAPPDATA": None, "ZEPRA_DEV_RUN": None}, "the engine")
        return seconds, peak, self.last_build()

    def last_build(self):
        folder = os.path.join(self.install, "log", "demo-game")
        newest = max(os.listdir(folder))
        build = None
        with open(os.path.join(folder, newest), errors="replace") as f:
            for line in f:
                if "Registered build " in line:
                    build = line.split("Registered build ")[1].split()[0]
        return build

    def engine_log_tail(self):
        folder = os.path.join(self.install, "log", "demo-game")
        with open(os.path.join(folder, max(os.listdir(folder))), errors="replace") as f:
            return f.read()

    def aws_cp(self, source, prefix, equal):
        return self.timed(["/usr/bin/aws", "s3", "cp", "--recursive", "--only-show-errors",
                           "--endpoint-url", self.endpoint, source,
                           "s3://%s/%s/" % (self.bucket(), prefix)],
                          self.aws_env("aws-equal" if equal else "aws-default"), "aws s3 cp")

    def rclone_copy(self, source, prefix, equal, files):
        flags = ["--s3-no-check-bucket"]
        if equal:
            transfers = max(1, min(CONCURRENCY, files))
            flags += ["--transfers", str(transfers), "--checkers", str(CONCURRENCY),
                      "--s3-upload-concurrency", str(max(1, CONCURRENCY // transfers)),
                      "--s3-chunk-size", "%dM" % (PART // MiB),
                      "--s3-upload-cutoff", "%dM" % (THRESHOLD // MiB)]
        return self.timed(["/usr/bin/rclone", "copy", source,
                           "zs3:%s/%s" % (self.bucket(), prefix)] + flags,
                          self.rclone_env(), "rclone copy")

    def bare(self, source, prefix):
        items = []
        for key, path, size in self.files(source):
            if size <= THRESHOLD:
                items.append(("%s/%s" % (prefix, key), path, 0, size))
                continue
            for offset in range(0, size, PART):
                items.append(("%s/%s.%d" % (prefix, key, offset // PART), path, offset,
                              min(PART, size - offset)))
        with open(self.path("bare.json"), "w") as out:
            json.dump({"workers": CONCURRENCY, "items": items, "endpoint": self.endpoint,
                       "ca": self.tls["ca"], "bucket": self.bucket()}, out)
        env = self.aws_env("aws-default")
        return self.timed(["/usr/bin/python3", self.path("bare.py"), self.path("bare.json")], env,
                          "the bare PUT loop")

    def remove(self, prefix):
        """Deletes everything under `prefix` and has the gateway collect it."""
        paginator = self.s3.get_paginator("list_objects_v2")
        for page in paginator.paginate(Bucket=self.bucket(), Prefix=prefix):
            keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
            if keys:
                self.s3.delete_objects(Bucket=self.bucket(), Delete={"Objects": keys})
        subprocess.run(["radosgw-admin", "-c", self.path("ceph", "ceph.conf"), "-n",
                        "client.admin", "gc", "process", "--include-all"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # --- the parts ----------------------------------------------------------

    def limit(self):
        data = self.path("data")
        sets = []
        log("== making the data sets")
        if "a" in self.args.sets:
            for f in range(4):
                self.random_file(os.path.join(data, "a", "pack%d.pak" % f), 256 * MiB)
            sets.append(("(a) 4 x 256 MiB", os.path.join(data, "a")))
        if "b" in self.args.sets:
            rng = random.Random(42)
            for i in range(10000 if not self.args.quick else 1000):
                path = os.path.join(data, "b", str(i % 100), "file%d.dat" % i)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as out:
                    out.write(os.urandom(rng.randint(1024, 16 * 1024)))
            sets.append(("(b) 10,000 x 1-16 KiB", os.path.join(data, "b")))
        if "c" in self.args.sets:
            self.random_file(os.path.join(data, "c", "huge.pak"),
                             (3 if not self.args.quick else 1) << 30)
            sets.append(("(c) one 3 GiB file", os.path.join(data, "c")))
        tools = [
            ("engine", lambda src, p, n: self.engine(src)[:2]),
            ("aws default", lambda src, p, n: self.aws_cp(src, p, False)),
            ("aws equal", lambda src, p, n: self.aws_cp(src, p, True)),
            ("rclone default", lambda src, p, n: self.rclone_copy(src, p, False, n)),
            ("rclone equal", lambda src, p, n: self.rclone_copy(src, p, True, n)),
            ("bare PUT loop", lambda src, p, n: self.bare(src, p)),
        ]
        tools = [t for t in tools if self.args.tools in t[0]]
        results = {}
        sizes = {}
        for name, source in sets:
            count = len(self.files(source))
            sizes[name] = self.tree_bytes(source)
            for round_ in range(self.args.rounds):
                order = tools if round_ % 2 == 0 else list(reversed(tools))
                for tool, run in order:
                    prefix = self.prefix(tool.split()[0])
                    seconds, peak = run(source, prefix, count)
                    results.setdefault((name, tool), []).append((seconds, peak))
                    log("   %-22s %-15s %7.2f s  %8.1f MiB/s  peak %6.1f MiB" % (
                        name, tool, seconds, sizes[name] / MiB / seconds, peak))
                    # The engine's objects are under its build id.
                    self.remove(self.last_build() + "/" if tool == "engine" else prefix + "/")
            shutil.rmtree(source)
        log("")
        log("Part A: best time of %d interleaved rounds, highest peak RSS; 'x engine' = the "
            "tool's time / the engine's (above 1: the engine is faster)" % self.args.rounds)
        log("| data set | tool | time s | MiB/s | peak RSS MiB | x engine |")
        log("|---|---|---|---|---|---|")
        for name, _ in sets:
            engine_best = min(s for s, _ in results[(name, "engine")])
            for tool, _ in tools:
                best = min(s for s, _ in results[(name, tool)])
                peak = max(p for _, p in results[(name, tool)])
                log("| %s | %s | %.2f | %.0f | %.0f | %.2f |" % (
                    name, tool, best, sizes[name] / MiB / best, peak, best / engine_best))

    def delta(self):
        data = self.path("delta")
        a = os.path.join(data, "A")
        log("== making build A: 1 GiB in 200 files (one of 512 MiB)")
        rng = random.Random(7)
        sizes = [rng.randint(1 * MiB, 4 * MiB) for _ in range(199)]
        scale = (512 * MiB) / sum(sizes)
        for i, size in enumerate(sizes):
            self.random_file(os.path.join(a, "Content", str(i % 10), "asset%03d.pak" % i),
                             int(size * scale))
        self.random_file(os.path.join(a, "Content", "world.pak"), 512 * MiB)
        total = self.tree_bytes(a)
        self.start_proxy()

        def received(since, prefix):
            total_bytes = 0
            with open(self.path("proxy.log")) as f:
                lines = f.readlines()[since:]
            for line in lines:
                entry = json.loads(line)
                if entry["path"].startswith("/%s/%s" % (self.bucket(), prefix)):
                    total_bytes += entry["received"]
            return total_bytes

        def proxy_lines():
            with open(self.path("proxy.log")) as f:
                return len(f.readlines())

        def make_b(name, change):
            b = os.path.join(data, name)
            shutil.copytree(a, b, copy_function=os.link)
            return b, change(b)

        def md5s(root):
            """Each file's MD5 and its multipart ETag in 8 MiB parts (the part
            size of every tool here)."""
            import hashlib
            out = {}
            for key, path, _ in self.files(root):
                whole = hashlib.md5()
                parts = []
                with open(path, "rb") as f:
                    for chunk in iter(lambda: f.read(PART), b""):
                        whole.update(chunk)
                        parts.append(hashlib.md5(chunk).digest())
                joined = "%s-%d" % (hashlib.md5(b"".join(parts)).hexdigest(), len(parts))
                out[key] = (whole.hexdigest(), joined)
            return out

        def stale(root, prefix, digests):
            """Files of `root` whose object under `prefix` has another size or
            (a single object) another MD5."""
            wrong = 0
            for key, path, size in self.files(root):
                try:
                    head = self.s3.head_object(Bucket=self.bucket(), Key=prefix + key)
                except Exception:
                    wrong += 1
                    continue
                etag = head["ETag"].strip('"')
                if head["ContentLength"] != size or etag not in digests[key]:
                    wrong += 1
            return wrong

        changed_files = {}

        def one_percent(b):
            changed = 0
            for i in (17, 101):  # 2 of 200 files, written anew
                path = os.path.join(b, "Content", str(i % 10), "asset%03d.pak" % i)
                size = os.path.getsize(path)
                os.remove(path)
                self.random_file(path, size)
                changed += size
                changed_files.setdefault(b, []).append(path)
            return changed

        def in_place(b):
            path = os.path.join(b, "Content", "world.pak")
            data_bytes = open(path, "rb").read()
            os.remove(path)  # a file of its own, not A's (hard links)
            with open(path, "wb") as out:
                out.write(data_bytes)
                out.seek(100 * MiB + 12345)
                out.write(os.urandom(8 * MiB))
            changed_files.setdefault(b, []).append(path)
            return 8 * MiB

        log("== build A (full)")
        seconds_a, _, a_id = self.engine_with(a, delta=True)
        log("   A = %s, %.2f s" % (a_id, seconds_a))
        rows = []
        for case, change in (("1 % of the files changed", one_percent),
                             ("8 MiB of the 512 MiB file changed in place", in_place)):
            b, changed = make_b("B-" + change.__name__, change)
            digests = md5s(b)
            runs = {}
            for round_ in range(self.args.rounds):
                # A's content is the last finished build here.
                since = proxy_lines()
                seconds, _, delta_id = self.engine_with(b, delta=True)
                runs.setdefault("engine, delta upload of B after A", []).append(
                    (seconds, received(since, delta_id + "/"), stale(b, delta_id + "/", digests)))
                line = [l for l in self.engine_log_tail().splitlines()
                        if "Delta upload from build" in l]
                if line:
                    log("   " + line[-1].split("] ", 1)[-1])
                since = proxy_lines()
                seconds, _, full_id = self.engine_with(b, delta=False)
                runs.setdefault("engine, full upload of B", []).append(
                    (seconds, received(since, full_id + "/"), stale(b, full_id + "/", digests)))
                for tool in ("aws s3 sync", "rclone sync"):
                    prefix = self.prefix(tool.split()[0])
                    # A's prefix copied server-side to B's, then the sync.
                    self.server_copy(a_id + "/", prefix + "/")
                    # The files the new build wrote are newer than the copies,
                    # as a build system that rewrites only what changed leaves
                    # them (the tools compare sizes and times).
                    time.sleep(1.1)  # times in the storage have whole seconds
                    for path in changed_files[b]:
                        os.utime(path)
                    since = proxy_lines()
                    if tool == "aws s3 sync":
                        seconds, _ = self.timed(
                            ["/usr/bin/aws", "s3", "sync", "--only-show-errors", "--delete",
                             "--endpoint-url", self.endpoint, b,
                             "s3://%s/%s/" % (self.bucket(), prefix)],
                            self.aws_env("aws-equal"), tool)
                    else:
                        seconds, _ = self.timed(
                            ["/usr/bin/rclone", "sync", b, "zs3:%s/%s" % (self.bucket(), prefix),
                             "--s3-no-check-bucket", "--transfers", str(CONCURRENCY),
                             "--s3-chunk-size", "%dM" % (PART // MiB),
                             "--s3-upload-cutoff", "%dM" % (THRESHOLD // MiB)],
                            self.rclone_env(), tool)
                    runs.setdefault(tool + " from A's prefix", []).append(
                        (seconds, received(since, prefix + "/"), stale(b, prefix + "/", digests)))
                    self.remove(prefix + "/")
                # A again (copied from the builds before it, untimed), so that
                # the next round's delta goes from A's content too.
                self.engine_with(a, delta=True)
            rows.append((case, changed, runs))
            shutil.rmtree(b)
        log("")
        log("Part B: build B of %.2f GiB in 200 files after build A; best of %d rounds; bytes "
            "as the proxy counted the request bodies under B's prefix (the manifest apart)"
            % (total / (1 << 30), self.args.rounds))
        log("| case | changed bytes | run | time s | bytes sent | sent / changed | "
            "time / full upload | files wrong in B |")
        log("|---|---|---|---|---|---|---|---|")
        for case, changed, runs in rows:
            full = min(v[0] for v in runs["engine, full upload of B"])
            for name, values in runs.items():
                best = min(v[0] for v in values)
                sent = min(v[1] for v in values)
                wrong = max(v[2] for v in values)
                log("| %s | %d | %s | %.2f | %d | %.3f | %.3f | %d |" % (
                    case, changed, name, best, sent, sent / changed, best / full, wrong))

    def engine_with(self, source, delta):
        with open(os.path.join(self.install, "config.json"), "w") as out:
            json.dump({"upload": {"part_size": PART, "multipart_threshold": THRESHOLD,
                                  "concurrency": CONCURRENCY, "delta": delta}}, out)
        return self.engine(source)

    def server_copy(self, source_prefix, target_prefix):
        paginator = self.s3.get_paginator("list_objects_v2")
        for page in paginator.paginate(Bucket=self.bucket(), Prefix=source_prefix):
            for entry in page.get("Contents", []):
                key = entry["Key"]
                self.s3.copy({"Bucket": self.bucket(), "Key": key}, self.bucket(),
                             target_prefix + key[len(source_prefix):])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--part", choices=("limit", "delta", "all"), default="all")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--scratch")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--quick", action="store_true", help="smaller data sets (a trial run)")
    parser.add_argument("--sets", default="abc", help="the data sets of the limit part (abc)")
    parser.add_argument("--tools", default="", help="only the tools whose names hold this")
    args = parser.parse_args()
    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        bench.start()
        if args.part in ("limit", "all"):
            bench.limit()
        if args.part in ("delta", "all"):
            bench.delta()
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
