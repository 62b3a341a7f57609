#!/usr/bin/python3
"""Local S3 object storage for the tests and the demo.

Starts s3rver (run_s3rver.js, HTTPS on 127.0.0.1) and serves in front of it a
loopback HTTPS proxy that checks every request's AWS Signature V4 with
botocore's own signer, since s3rver checks no V4 signature at all. A request
that is unsigned, signed with an unknown key or a wrong secret, with a date
too far from now, or whose body does not match its x-amz-content-sha256 or
Content-MD5 is answered as S3 answers it (403 SignatureDoesNotMatch and the
like) and never reaches s3rver. The rest is forwarded without its
Authorization header.

    object_storage.py --s3rver-modules <node_modules> --data-dir <dir>
                      --cert <pem> --key <pem> --ca <pem>
                      --credentials <json file> --port-file <file>
                      [--port N] [--request-log <file>]

The credentials file holds {"access_key": ..., "secret_key": ...,
"region": ..., "bucket": ...} ("region_name" and "bucket_name" are read
too, the form the platform stand-in takes); the bucket is created at start. The port file
receives the front's port once both servers serve. The request log gets one
JSON line per request: method, path, query, status and, when refused, the
S3 error code. SIGTERM stops both servers.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import http.client
import http.server
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

MAX_BODY = 256 * 1024 * 1024
MAX_SKEW = datetime.timedelta(minutes=15)
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer",
              "upgrade", "proxy-authorization", "proxy-authenticate"}


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def parse_authorization(value):
    scheme, _, rest = value.partition(" ")
    if scheme != "AWS4-HMAC-SHA256":
        raise Refusal(400, "InvalidArgument", "Unsupported authorization type")
    fields = {}
    for item in rest.split(","):
        name, sep, content = item.strip().partition("=")
        if not sep:
            raise Refusal(400, "AuthorizationHeaderMalformed", "Malformed field: " + item)
        fields[name] = content
    for name in ("Credential", "SignedHeaders", "Signature"):
        if name not in fields:
            raise Refusal(400, "AuthorizationHeaderMalformed", "Missing " + name)
    return fields


class Front:
    def __init__(self, credentials, upstream_port, ca_file):
        self.access_key = credentials["access_key"]
        self.secret_key = credentials["secret_key"]
        self.region = credentials.get("region", credentials.get("region_name"))
        self.upstream_port = upstream_port
        self.upstream_context = ssl.create_default_context(cafile=ca_file)
        self.local = threading.local()
        self.log_lock = threading.Lock()
        self.log_file = None

    def verify(self, method, raw_path, headers, body):
        authorization = headers.get("authorization")
        if authorization is None:
            raise Refusal(403, "AccessDenied", "Anonymous access is forbidden")
        fields = parse_authorization(authorization)
        scope = fields["Credential"].split("/")
        if len(scope) != 5 or scope[3] != "s3" or scope[4] != "aws4_request":
            raise Refusal(400, "AuthorizationHeaderMalformed", "Malformed credential scope")
        access_key, date, region = scope[0], scope[1], scope[2]
        if not hmac.compare_digest(access_key, self.access_key):
            raise Refusal(403, "InvalidAccessKeyId",
                          "The AWS Access Key Id you provided does not exist in our records.")
        if region != self.region:
            raise Refusal(400, "AuthorizationHeaderMalformed",
                          "the region '%s' is wrong; expecting '%s'" % (region, self.region))
        amz_date = headers.get("x-amz-date", "")
        try:
            stamp = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
        except ValueError:
            raise Refusal(403, "AccessDenied", "Missing or malformed x-amz-date")
        if not amz_date.startswith(date):
            raise Refusal(403, "SignatureDoesNotMatch", "Credential date differs from x-amz-date")
        if abs(datetime.datetime.utcnow() - stamp) > MAX_SKEW:
            raise Refusal(403, "RequestTimeTooSkewed",
                          "The difference between the request time and the current time is too large.")
        signed = fields["SignedHeaders"].split(";")
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                raise Refusal(403, "AccessDenied", "Header %s must be signed" % required)
        content_sha = headers.get("x-amz-content-sha256")
        if content_sha is None:
            raise Refusal(400, "InvalidRequest",
                          "Missing required header for this request: x-amz-content-sha256")
        if content_sha != "UNSIGNED-PAYLOAD" and content_sha != hashlib.sha256(body).hexdigest():
            raise Refusal(400, "XAmzContentSHA256Mismatch",
                          "The provided 'x-amz-content-sha256' header does not match what was computed.")
        content_md5 = headers.get("content-md5")
        if content_md5 is not None and content_md5 != base64.b64encode(
                hashlib.md5(body).digest()).decode():
            raise Refusal(400, "BadDigest",
                          "The Content-MD5 you specified did not match what we received.")

        # Recompute the signature with botocore's signer over exactly the
        # headers the client signed.
        signed_headers = {}
        for name in signed:
            if name not in headers:
                raise Refusal(403, "SignatureDoesNotMatch", "Signed header %s is missing" % name)
            signed_headers[name] = headers[name]
        request = AWSRequest(method=method, url="https://%s%s" % (headers["host"], raw_path),
                             headers=signed_headers, data=body)
        request.context["timestamp"] = amz_date
        signer = S3SigV4Auth(Credentials(self.access_key, self.secret_key), "s3", self.region)
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if signer.signed_headers(signer.headers_to_sign(request)) != fields["SignedHeaders"]:
            raise Refusal(403, "SignatureDoesNotMatch", "Signed headers differ")
        if not hmac.compare_digest(expected, fields["Signature"]):
            raise Refusal(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided.")

    def upstream(self):
        connection = getattr(self.local, "connection", None)
        if connection is None:
            connection = http.client.HTTPSConnection(
                "127.0.0.1", self.upstream_port, context=self.upstream_context, timeout=300)
            self.local.connection = connection
        return connection

    def forward(self, method, raw_path, headers, body):
        forwarded = {k: v for k, v in headers.items()
                     if k not in HOP_BY_HOP and k != "authorization" and k != "host"}
        forwarded["host"] = "127.0.0.1:%d" % self.upstream_port
        forwarded["content-length"] = str(len(body))
        for attempt in range(2):
            connection = self.upstream()
            try:
                connection.request(method, raw_path, body=body, headers=forwarded)
                response = connection.getresponse()
                return response.status, response.getheaders(), response.read()
            except (http.client.HTTPException, OSError):
                connection.close()
                self.local.connection = None
                if attempt == 1:
                    raise

    def log(self, entry):
        if self.log_file is None:
            return
        with self.log_lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()


def error_body(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
            '</Error>' % (code, message.replace("&", "&amp;").replace("<", "&lt;"))).encode()


def make_handler(front):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            headers = {k.lower(): v for k, v in self.headers.items()}
            split = urllib.parse.urlsplit(self.path)
            entry = {"method": self.command, "path": split.path, "query": split.query}
            try:
                if "transfer-encoding" in headers:
                    raise Refusal(501, "NotImplemented", "Chunked request bodies are not accepted")
                length = int(headers.get("content-length", "0"))
                if length < 0 or length > MAX_BODY:
                    raise Refusal(400, "EntityTooLarge", "Body too large")
                if headers.get("expect", "").lower() == "100-continue":
                    self.send_response_only(100)
                    self.end_headers()
                body = self.rfile.read(length) if length else b""
                if len(body) != length:
                    raise Refusal(400, "IncompleteBody", "Body shorter than Content-Length")
                front.verify(self.command, self.path, headers, body)
                status, answer_headers, answer = front.forward(self.command, self.path, headers, body)
            except Refusal as refusal:
                entry.update(status=refusal.status, error=refusal.code)
                front.log(entry)
                payload = error_body(refusal.code, refusal.message)
                self.send_response(refusal.status)
                self.send_header("Content-Type", "application/xml")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
                return
            entry["status"] = status
            front.log(entry)
            self.send_response(status)
            length = str(len(answer))
            for name, value in answer_headers:
                if name.lower() == "content-length":
                    # A HEAD answer states the length of the object it describes.
                    if self.command == "HEAD":
                        length = value
                elif name.lower() not in HOP_BY_HOP:
                    self.send_header(name, value)
            self.send_header("Content-Length", length)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(answer)

        def handle_safely(self):
            try:
                self.handle_any()
            except (ConnectionError, ssl.SSLError):
                # The client went away (stopped or killed): nothing to answer.
                self.close_connection = True

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_safely

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


def write_atomically(path, text):
    staging = path + ".tmp"
    with open(staging, "w") as out:
        out.write(text)
    os.replace(staging, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--s3rver-modules", required=True)
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--credentials", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--request-log")
    args = parser.parse_args()

    with open(args.credentials) as source:
        credentials = json.load(source)
    os.makedirs(args.data_dir, exist_ok=True)
    s3rver_port_file = os.path.join(args.data_dir, ".s3rver-port")
    if os.path.exists(s3rver_port_file):
        os.remove(s3rver_port_file)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_s3rver.js")
    environment = dict(os.environ, NODE_PATH=args.s3rver_modules)
    s3rver = subprocess.Popen(["node", script, args.data_dir, args.cert, args.key,
                               s3rver_port_file,
                               credentials.get("bucket", credentials.get("bucket_name"))],
                              env=environment)

    def stop(*_):
        if s3rver.poll() is None:
            s3rver.terminate()
            try:
                s3rver.wait(10)
            except subprocess.TimeoutExpired:
                s3rver.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    deadline = time.monotonic() + 60
    while not os.path.exists(s3rver_port_file):
        if s3rver.poll() is not None or time.monotonic() > deadline:
            sys.stderr.write("object_storage: s3rver did not start\n")
            stop()
        time.sleep(0.05)
    with open(s3rver_port_file) as source:
        upstream_port = int(source.read())

    front = Front(credentials, upstream_port, args.ca)
    if args.request_log:
        front.log_file = open(args.request_log, "a")
    server = Server(("127.0.0.1", args.port), make_handler(front))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    write_atomically(args.port_file, str(server.server_address[1]))
    try:
        server.serve_forever()
    finally:
        stop()


if __name__ == "__main__":
    main()
