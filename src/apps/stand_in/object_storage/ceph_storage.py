#!/usr/bin/python3
"""A throw-away one-node Ceph cluster with its S3 gateway, on 127.0.0.1.

    ceph_storage.py start --dir DIR --cert PEM --key PEM --ca PEM --info FILE
                          [--port N] [--store memstore|bluestore] [--size GIB]
                          [--credentials FILE] [--bucket NAME] [--region NAME]
                          [--stop-with PID] [--min-part-size BYTES]
    ceph_storage.py stop --dir DIR [--keep]
    ceph_storage.py bucket --info FILE --name NAME [--delete]

`start` makes a new cluster in DIR (a cluster already there is stopped and
removed first; a folder that holds other files is refused): one monitor, one
OSD and the gateway (radosgw), whose beast front end serves HTTPS on
127.0.0.1:N (a free port by default) with the given certificate and key. It
creates one S3 user, with the keys of the credentials file ({"access_key",
"secret_key"}, and "bucket"/"bucket_name", "region"/"region_name" as the
defaults of --bucket and --region) or generated ones, and the bucket, then
writes the info file (mode 0600): {"endpoint", "port", "access_key",
"secret_key", "region", "bucket", "ca", "cert", "key", "dir"}. Secrets never
pass through a command line. The daemons run in the background; `stop` ends
exactly those that `start` started, by the process ids it recorded, and
removes the cluster's folder unless --keep is given (a failed start keeps it,
with the daemons' logs in DIR/log). With --stop-with, a watcher stops the
cluster when process PID ends (also when it is killed). --min-part-size sets
the smallest part but the last that a multipart join takes (default 5 MiB,
as S3).

Stores: memstore (the default) keeps every object in memory, and the
gateway's garbage collection frees deleted ones only later, so --size bounds
it (GiB, default 4); bluestore writes to a sparse file of --size GiB (default
64) beside DIR's daemon folders, for uploads of several GiB.

`bucket` creates (or, with --delete, empties and removes) a bucket as the
info file's user.

Exit code 0 on success; otherwise 1 and the reason on standard error, with
the log file to look at.
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import uuid

CEPH_BIN = "/usr/bin"
START_TIMEOUT = 120.0
STOP_TIMEOUT = 20.0
# The gateway's default zonegroup answers to any region in a signature; the
# info file names this one unless --region says otherwise.
DEFAULT_REGION = "ap-northeast-2"
DEFAULT_BUCKET = "zepra-builds"
USER_ID = "zepra"


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_private(path, text):
    """Writes `text` to `path` readable by the owner only: staged, then renamed."""
    staging = path + ".tmp"
    descriptor = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as out:
        out.write(text)
    os.replace(staging, path)


def ceph_conf(dir_path, fsid, mon_port, rgw_port, args):
    d = dir_path
    # Without tcp_nodelay an answer's body waits for the ACK of its headers.
    frontend = ("beast ssl_endpoint=127.0.0.1:%d ssl_certificate=%s ssl_private_key=%s "
                "tcp_nodelay=1" % (rgw_port, os.path.abspath(args.cert), os.path.abspath(args.key)))
    if args.store == "memstore":
        store = ["osd objectstore = memstore",
                 "memstore device bytes = %d" % (args.size << 30)]
    else:
        # bluestore's block file must not lie inside the OSD's folder.
        store = ["osd objectstore = bluestore",
                 "bluestore block path = %s/block.osd.$id" % d,
                 "bluestore block create = true",
                 "bluestore block size = %d" % (args.size << 30),
                 "bluestore fsck on mount = false",
                 "bluestore cache size = 268435456"]
    lines = [
        "[global]",
        "fsid = %s" % fsid,
        "mon host = v2:127.0.0.1:%d" % mon_port,
        "public addr = 127.0.0.1",
        "ms bind msgr1 = false",
        "ms bind ipv6 = false",
        # No cephx between the daemons of a loopback cluster; then every
        # messenger mode must be crc, or the gateway waits minutes for the
        # monitor's configuration.
        "auth cluster required = none",
        "auth service required = none",
        "auth client required = none",
        "ms cluster mode = crc",
        "ms service mode = crc",
        "ms client mode = crc",
        "ms mon cluster mode = crc",
        "ms mon service mode = crc",
        "ms mon client mode = crc",
        # Proposals every 50 ms instead of every second: the start takes a
        # few seconds instead of a quarter minute.
        "paxos propose interval = 0.05",
        "paxos min wait = 0.01",
        "mon lease = 1",
        # The disk the cluster sits on is shared with builds, and a throw-away
        # cluster needs no reserve: the monitor starts however full it is.
        "mon data avail warn = 0",
        "mon data avail crit = 0",
        "mon osd full ratio = 0.99",
        "mon osd backfillfull ratio = 0.99",
        "mon osd nearfull ratio = 0.99",
        "mon allow pool size one = true",
        "mon allow pool delete = true",
        "mon warn on pool no redundancy = false",
        # One OSD: pools of one copy with few placement groups.
        "osd pool default size = 1",
        "osd pool default min size = 1",
        "osd pool default pg num = 8",
        "osd pool default pgp num = 8",
        "osd pool default pg autoscale mode = off",
        "mon max pg per osd = 1000",
        "osd crush chooseleaf type = 0",
        "osd op num shards = 2",
        "osd op num threads per shard = 2",
        "run dir = %s/run" % d,
        "admin socket = %s/run/$name.asok" % d,
        "log file = %s/log/$name.log" % d,
        "mon data = %s/mon.$id" % d,
        "osd data = %s/osd.$id" % d,
        "keyring = %s/keyring" % d,
        "mon cluster log file = %s/log/cluster.log" % d,
        "log to stderr = false",
        "err to stderr = true",
        "crash dir = %s/crash" % d,
        "exporter sock dir = %s/run" % d,
    ] + store + [
        "",
        "[client.rgw.gw]",
        "rgw frontends = %s" % frontend,
        "rgw thread pool size = 64",
        # Deleted objects are freed soon, so that a memory store stays small.
        "rgw gc obj min wait = 30",
        "rgw gc processor period = 30",
        "rgw enable usage log = false",
        "rgw dns name = 127.0.0.1",
        # S3 takes parts of 5 MiB and more (but the last); tests use smaller ones.
        "rgw multipart min part size = %d" % args.min_part_size,
        "",
    ]
    return "\n".join(lines)


class Cluster:
    def __init__(self, dir_path):
        self.dir = os.path.abspath(dir_path)
        self.conf = os.path.join(self.dir, "ceph.conf")
        self.pids_file = os.path.join(self.dir, "pids.json")

    def log(self, name):
        return os.path.join(self.dir, "log", name + ".log")

    def run(self, argv, stdin_text=None, what=None):
        result = subprocess.run(argv, input=stdin_text, capture_output=True, text=True,
                                timeout=START_TIMEOUT)
        if result.returncode != 0:
            raise Failure("%s failed (exit code %d): %s" % (
                what or argv[0], result.returncode, result.stderr.strip()[-2000:]))
        return result.stdout

    def spawn(self, name, argv):
        """Starts a daemon in the foreground of a session of its own."""
        output = open(os.path.join(self.dir, "log", name + ".out"), "ab")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        output.close()
        pids = self.pids()
        pids[name] = process.pid
        write_private(self.pids_file, json.dumps(pids))
        return process

    def pids(self):
        try:
            with open(self.pids_file) as source:
                return json.load(source)
        except (OSError, ValueError):
            return {}

    def owns(self, pid):
        """Whether `pid` is still a process this cluster started (its command
        line names this cluster's configuration or folder)."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as source:
                words = source.read().split(b"\0")
        except OSError:
            return False
        return any(self.dir.encode() in word for word in words)

    def stop(self, keep=False):
        pids = self.pids()
        # The watcher first, so that it does not stop the cluster a second time.
        order = [n for n in ("watcher", "rgw", "osd", "mon") if n in pids]
        for name in order:
            pid = pids[name]
            if not self.owns(pid):
                continue
            try:
                handle = os.pidfd_open(pid)
            except OSError:
                continue
            try:
                os.kill(pid, signal.SIGTERM)
                if not select.select([handle], [], [], STOP_TIMEOUT)[0]:
                    os.kill(pid, signal.SIGKILL)
                    select.select([handle], [], [], STOP_TIMEOUT)
            except ProcessLookupError:
                pass
            finally:
                os.close(handle)
        if os.path.exists(self.pids_file):
            os.remove(self.pids_file)
        if not keep and os.path.isdir(self.dir):
            # Only a cluster's folder, or an empty one, is removed.
            if os.listdir(self.dir) and not os.path.exists(self.conf):
                raise Failure("%s holds files but no cluster; not removing it" % self.dir)
            shutil.rmtree(self.dir, ignore_errors=True)


def rados_handle(cluster):
    import rados  # from python3-rados (ceph-common)
    handle = rados.Rados(conffile=cluster.conf, name="client.admin")
    handle.connect(timeout=int(START_TIMEOUT))
    return handle


def mon_command(handle, command, **fields):
    fields["prefix"] = command
    fields.setdefault("format", "json")
    code, out, text = handle.mon_command(json.dumps(fields), b"", timeout=int(START_TIMEOUT))
    if code != 0:
        raise Failure("monitor command %s failed: %s (%d)" % (command, text, code))
    return out


def wait_for(check, what, log_file, deadline):
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure("%s: not ready after %d s; see %s" % (what, START_TIMEOUT, log_file))
        time.sleep(0.02)


def signed_request(endpoint, ca, keys, region, method, path, body=b""):
    """One S3 request signed with botocore (SigV4); gives (status, body)."""
    import http.client
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    request = AWSRequest(method=method, url=endpoint + path, data=body)
    S3SigV4Auth(Credentials(keys["access_key"], keys["secret_key"]), "s3", region).add_auth(
        request)
    host = endpoint.split("//", 1)[1]
    name, port = host.rsplit(":", 1)
    connection = http.client.HTTPSConnection(name, int(port), timeout=60,
                                             context=ssl.create_default_context(cafile=ca))
    try:
        connection.request(method, path, body=body, headers=dict(request.headers.items()))
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def create_user(cluster, credentials):
    """Creates the S3 user; its keys come from `credentials` or the gateway
    generates them. The secret passes through the environment and standard
    output of radosgw-admin, never its command line."""
    argv = [os.path.join(CEPH_BIN, "radosgw-admin"), "-c", cluster.conf, "-n", "client.admin",
            "user", "create", "--uid", USER_ID, "--display-name", "ZEPRA local storage"]
    environment = dict(os.environ)
    if credentials:
        # Ceph reads CEPH_ARGS as arguments of its own.
        environment["CEPH_ARGS"] = "--access-key %s --secret %s" % (
            credentials["access_key"], credentials["secret_key"])
        for value in (credentials["access_key"], credentials["secret_key"]):
            if not value or any(c.isspace() for c in value):
                raise Failure("the credentials file's keys must be non-empty and hold no blanks")
    else:
        argv += ["--gen-access-key", "--gen-secret"]
    result = subprocess.run(argv, capture_output=True, text=True, env=environment,
                            timeout=START_TIMEOUT)
    if result.returncode != 0:
        raise Failure("radosgw-admin user create failed (exit code %d): %s" % (
            result.returncode, result.stderr.strip()[-2000:]))
    keys = json.loads(result.stdout)["keys"]
    mine = [k for k in keys if k.get("user") == USER_ID]
    if not mine:
        raise Failure("radosgw-admin user create answered no keys")
    if credentials and mine[0]["access_key"] != credentials["access_key"]:
        raise Failure("radosgw-admin did not take the given access key")
    return {"access_key": mine[0]["access_key"], "secret_key": mine[0]["secret_key"]}


def bucket_request(info, name, method):
    status, body = signed_request(info["endpoint"], info["ca"], info, info["region"], method,
                                  "/" + name)
    return status, body


def create_bucket(info, name):
    status, body = bucket_request(info, name, "PUT")
    if status != 200:
        raise Failure("creating bucket %s: HTTP %d %s" % (name, status, body[:500]))


def delete_bucket(info, name):
    """Deletes every object version, unfinished multipart upload, then the bucket."""
    import boto3
    from botocore.config import Config
    client = boto3.client(
        "s3", endpoint_url=info["endpoint"], verify=info["ca"],
        aws_access_key_id=info["access_key"], aws_secret_access_key=info["secret_key"],
        region_name=info["region"], config=Config(s3={"addressing_style": "path"}))
    for page in client.get_paginator("list_multipart_uploads").paginate(Bucket=name):
        for upload in page.get("Uploads", []):
            client.abort_multipart_upload(Bucket=name, Key=upload["Key"],
                                          UploadId=upload["UploadId"])
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=name):
        items = [{"Key": item["Key"]} for item in page.get("Contents", [])]
        if items:
            client.delete_objects(Bucket=name, Delete={"Objects": items, "Quiet": True})
    client.delete_bucket(Bucket=name)


def start(args):
    began = time.monotonic()
    deadline = began + START_TIMEOUT
    cluster = Cluster(args.dir)
    cluster.stop()
    for sub in ("run", "log", "mon.a", "osd.0", "crash"):
        os.makedirs(os.path.join(cluster.dir, sub), mode=0o700, exist_ok=True)
    os.chmod(cluster.dir, 0o700)
    credentials = None
    if args.credentials:
        with open(args.credentials) as source:
            credentials = json.load(source)
        # The platform stand-in's form names the bucket and region too.
        args.bucket = args.bucket or credentials.get("bucket", credentials.get("bucket_name"))
        args.region = args.region or credentials.get("region", credentials.get("region_name"))
    args.bucket = args.bucket or DEFAULT_BUCKET
    args.region = args.region or DEFAULT_REGION
    fsid = str(uuid.uuid4())
    mon_port = free_port()
    rgw_port = args.port or free_port()
    with open(cluster.conf, "w") as out:
        out.write(ceph_conf(cluster.dir, fsid, mon_port, rgw_port, args))
    open(os.path.join(cluster.dir, "keyring"), "w").close()
    conf = ["-c", cluster.conf]

    monmap = os.path.join(cluster.dir, "monmap")
    cluster.run([os.path.join(CEPH_BIN, "monmaptool"), "--create", "--clobber", "--fsid", fsid,
                 "--addv", "a", "[v2:127.0.0.1:%d]" % mon_port, monmap], what="monmaptool")
    cluster.run([os.path.join(CEPH_BIN, "ceph-mon")] + conf +
                ["--mkfs", "-i", "a", "--monmap", monmap], what="ceph-mon --mkfs")
    mon = cluster.spawn("mon", [os.path.join(CEPH_BIN, "ceph-mon")] + conf + ["-f", "-i", "a"])

    osd_uuid = str(uuid.uuid4())
    handle = rados_handle(cluster)
    try:
        osd_id = json.loads(mon_command(handle, "osd new", uuid=osd_uuid))["osdid"]
    finally:
        handle.shutdown()
    cluster.run([os.path.join(CEPH_BIN, "ceph-osd")] + conf +
                ["-i", str(osd_id), "--mkfs", "--osd-uuid", osd_uuid], what="ceph-osd --mkfs")
    osd = cluster.spawn("osd", [os.path.join(CEPH_BIN, "ceph-osd")] + conf +
                        ["-f", "-i", str(osd_id)])
    rgw = cluster.spawn("rgw", [os.path.join(CEPH_BIN, "radosgw")] + conf +
                        ["-f", "-n", "client.rgw.gw"])

    def serving():
        for name, process in (("ceph-mon", mon), ("ceph-osd", osd), ("radosgw", rgw)):
            if process.poll() is not None:
                raise Failure("%s ended with exit code %d; see %s" % (
                    name, process.returncode, os.path.join(cluster.dir, "log")))
        try:
            with socket.create_connection(("127.0.0.1", rgw_port), timeout=1):
                return True
        except OSError:
            return False

    wait_for(serving, "the gateway", cluster.log("client.rgw.gw"), deadline)
    keys = create_user(cluster, credentials)
    info = {
        "endpoint": "https://127.0.0.1:%d" % rgw_port,
        "port": rgw_port,
        "access_key": keys["access_key"],
        "secret_key": keys["secret_key"],
        "region": args.region,
        "bucket": args.bucket,
        "ca": os.path.abspath(args.ca),
        "cert": os.path.abspath(args.cert),
        "key": os.path.abspath(args.key),
        "dir": cluster.dir,
    }

    def bucket_made():
        try:
            create_bucket(info, args.bucket)
            return True
        except (Failure, OSError):
            return False

    wait_for(bucket_made, "the bucket " + args.bucket, cluster.log("client.rgw.gw"), deadline)
    if args.stop_with:
        watcher = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "watch", "--dir", cluster.dir,
             "--pid", str(args.stop_with)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        pids = cluster.pids()
        pids["watcher"] = watcher.pid
        write_private(cluster.pids_file, json.dumps(pids))
    write_private(args.info, json.dumps(info, indent=1) + "\n")
    sys.stderr.write("ceph-storage: serving on %s after %.1f s (%s)\n" % (
        info["endpoint"], time.monotonic() - began, args.store))


def watch(args):
    """Stops the cluster once process `args.pid` has ended."""
    try:
        handle = os.pidfd_open(args.pid)
        select.select([handle], [], [])
    except OSError:
        pass
    cluster = Cluster(args.dir)
    pids = cluster.pids()
    pids.pop("watcher", None)
    write_private(cluster.pids_file, json.dumps(pids))
    cluster.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("start")
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--info", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--store", choices=("memstore", "bluestore"), default="memstore")
    p.add_argument("--size", type=int)
    p.add_argument("--credentials")
    p.add_argument("--bucket")
    p.add_argument("--region")
    p.add_argument("--stop-with", type=int)
    p.add_argument("--min-part-size", type=int, default=5 << 20)
    p = commands.add_parser("stop")
    p.add_argument("--dir", required=True)
    p.add_argument("--keep", action="store_true")
    p = commands.add_parser("watch")
    p.add_argument("--dir", required=True)
    p.add_argument("--pid", type=int, required=True)
    p = commands.add_parser("bucket")
    p.add_argument("--info", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--delete", action="store_true")
    args = parser.parse_args()
    try:
        if args.command == "start":
            if args.size is None:
                args.size = 4 if args.store == "memstore" else 64
            try:
                start(args)
            except BaseException:
                Cluster(args.dir).stop(keep=True)
                raise
        elif args.command == "stop":
            Cluster(args.dir).stop(keep=args.keep)
        elif args.command == "watch":
            watch(args)
        else:
            with open(args.info) as source:
                info = json.load(source)
            if args.delete:
                delete_bucket(info, args.name)
            else:
                create_bucket(info, args.name)
    except Failure as failure:
        sys.stderr.write("ceph-storage: %s\n" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
