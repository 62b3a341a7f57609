#!/usr/bin/python3
"""Loopback HTTPS proxy in front of the S3 gateway: request log and faults.

    storage_proxy.py --upstream https://127.0.0.1:N --upstream-ca PEM
                     --cert PEM --key PEM --port-file FILE [--port N]
                     [--log FILE] [--faults FILE] [--upstream-timeout S]

Every request is forwarded unchanged (method, target, headers with their
Host, body), so the gateway checks its signature as if it came directly; the
answer comes back unchanged. Bodies stream through in pieces of 256 KiB; an
answer is held whole (at most 256 MiB) so that its log line is written before
the client sees its end.

When the gateway fails a request (it closes the connection, or sends no
answer within --upstream-timeout seconds, default 600), the client gets what
a gateway's front answers then: 502 BadGateway or 504 GatewayTimeout with
the reason as the S3 error's message, never a silent close.

The log gets one JSON line per request: "method", "path", "query",
"status" (0 when no answer was given), "received" (request body bytes read
from the client), "sent" (answer body bytes written to it), "error" (the S3
error code of an error answer) and "fault" (the fault applied, if any).

The faults file holds a list of rules, tried in order:

    [{"method": "PUT", "path": "^/bucket/big\\.pak$", "query": "partNumber=2&",
      "faults": ["503*2", "slowdown", "pass", "reset:1000", "stall:30",
                 "throttle:65536"]}]

"method" (default any), "path" and "query" (regular expressions searched in
the decoded path and the raw query; default any) choose the requests. Each
request that a rule matches takes its next fault; a rule whose faults are
used up matches nothing, so the request goes to the next rule or through.
A fault is:
  NNN          answer status NNN with an S3 error (InternalError for 500,
               ServiceUnavailable for 503), without forwarding;
  slowdown     503 with the S3 code SlowDown;
  reset[:N]    read N bytes of the request body (default: half of it), then
               reset the connection;
  stall[:S]    read the request, then send nothing for S seconds (default
               3600) and close;
  hold[:N]     read N bytes of the request body (default: half of it), then
               neither read nor send anything more (for an hour, or until
               the proxy ends): a peer that stops taking the body in;
  throttle:B   forward, reading the request body and writing the answer at
               B bytes per second;
  pass         forward (a gap in a sequence);
and "X*N" repeats X N times. The file is read again whenever it is replaced
(stage and rename it), which starts every rule anew.

SIGTERM ends the proxy (and every stall at once).
"""

import argparse
import http.client
import http.server
import json
import os
import re
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

CHUNK = 256 * 1024
MAX_BODY = 1 << 34
MAX_ANSWER = 256 * 1024 * 1024
MAX_FAULTS = 100000
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-authorization", "proxy-authenticate", "proxy-connection"}
ERROR_CODES = {500: "InternalError", 503: "ServiceUnavailable", 400: "BadRequest",
               502: "BadGateway", 504: "GatewayTimeout",
               403: "AccessDenied", 404: "NoSuchKey", 429: "TooManyRequests"}

stopping = threading.Event()


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code


def parse_fault(text):
    """One fault word as (kind, value); raises ValueError for anything else."""
    if re.fullmatch(r"[1-5][0-9][0-9]", text):
        return ("status", int(text))
    kind, _, value = text.partition(":")
    if kind == "slowdown" and not value:
        return ("slowdown", None)
    if kind == "pass" and not value:
        return ("pass", None)
    if kind == "reset":
        return ("reset", int(value) if value else None)
    if kind == "stall":
        return ("stall", float(value) if value else 3600.0)
    if kind == "hold":
        return ("hold", int(value) if value else None)
    if kind == "throttle" and value and int(value) > 0:
        return ("throttle", int(value))
    raise ValueError("unknown fault %r" % text)


class Rule:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("a rule is a JSON object")
        self.method = spec.get("method")
        self.path = re.compile(spec.get("path", ""))
        self.query = re.compile(spec.get("query", ""))
        self.faults = []
        for word in spec.get("faults", []):
            text, _, times = str(word).partition("*")
            count = int(times) if times else 1
            if count < 0 or len(self.faults) + count > MAX_FAULTS:
                raise ValueError("too many faults in one rule")
            self.faults += [parse_fault(text)] * count
        self.next = 0

    def take(self, method, path, query):
        if self.next >= len(self.faults):
            return None
        if self.method not in (None, "*", method):
            return None
        if not self.path.search(path) or not self.query.search(query):
            return None
        fault = self.faults[self.next]
        self.next += 1
        return fault


class Faults:
    """The rules of the faults file, read again when the file is replaced."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.rules = []

    def take(self, method, path, query):
        if not self.path:
            return None
        with self.lock:
            try:
                status = os.stat(self.path)
                stamp = (status.st_ino, status.st_mtime_ns, status.st_size)
            except FileNotFoundError:
                stamp = None
            if stamp != self.stamp:
                self.stamp = stamp
                self.rules = []
                if stamp is not None:
                    with open(self.path) as source:
                        self.rules = [Rule(spec) for spec in json.load(source)]
            for rule in self.rules:
                fault = rule.take(method, path, query)
                if fault is not None:
                    return fault
        return None


def fault_name(fault):
    kind, value = fault
    if kind == "status":
        return str(value)
    return kind if value is None else "%s:%s" % (kind, value)


def error_body(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
            '</Error>' % (code, message)).encode()


def s3_code(body):
    match = re.search(rb"<Code>([^<]{1,64})</Code>", body[:4096])
    return match.group(1).decode("ascii", "replace") if match else None


class Proxy:
    def __init__(self, args):
        split = urllib.parse.urlsplit(args.upstream)
        self.upstream_host = split.hostname
        self.upstream_port = split.port or 443
        self.upstream_context = ssl.create_default_context(cafile=args.upstream_ca)
        self.faults = Faults(args.faults)
        self.upstream_timeout = args.upstream_timeout
        self.local = threading.local()
        self.log_lock = threading.Lock()
        self.log_file = open(args.log, "a") if args.log else None

    def log(self, entry):
        if self.log_file is None:
            return
        with self.log_lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    def upstream(self, fresh=False):
        connection = getattr(self.local, "connection", None)
        if connection is not None and connection.sock is not None and (
                fresh or select.select([connection.sock], [], [], 0)[0]):
            # Told to, or the gateway closed the idle connection (it is readable).
            connection.close()
            connection = None
        if connection is None:
            connection = http.client.HTTPSConnection(
                self.upstream_host, self.upstream_port, context=self.upstream_context,
                timeout=self.upstream_timeout)
            connection.connect()
            # Headers and body go in separate writes: no waiting for an ACK between.
            connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.local.connection = connection
        return connection

    def drop_upstream(self):
        connection = getattr(self.local, "connection", None)
        if connection is not None:
            connection.close()
        self.local.connection = None


def paced(rate, started, done):
    """Waits until `done` bytes are due at `rate` bytes per second."""
    if rate:
        due = started + done / rate
        delay = due - time.monotonic()
        if delay > 0:
            stopping.wait(delay)


def make_handler(proxy):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def read_body(self, length, rate, limit=None):
            """Yields the request body in pieces, paced at `rate`, up to `limit`."""
            started = time.monotonic()
            remaining = length if limit is None else min(limit, length)
            while remaining > 0:
                piece = self.rfile.read(min(CHUNK, remaining, rate or CHUNK))
                if not piece:
                    raise ConnectionError("the client ended the body early")
                remaining -= len(piece)
                self.entry["received"] += len(piece)
                yield piece
                paced(rate, started, self.entry["received"])

        def log_entry(self):
            """Writes the request's log line, once."""
            if not self.logged:
                self.logged = True
                proxy.log(self.entry)

        def reset(self):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()

        def answer(self, status, headers, body, rate=None):
            self.entry["status"] = status
            if status >= 300:
                code = s3_code(body)
                if code:
                    self.entry["error"] = code
            self.entry["sent"] = 0 if self.command == "HEAD" else len(body)
            self.log_entry()
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if self.command == "HEAD":
                return
            started = time.monotonic()
            for at in range(0, len(body), rate or len(body) or 1):
                self.wfile.write(body[at:at + (rate or len(body))])
                paced(rate, started, at + (rate or len(body)))

        def refuse(self, status, code, message):
            body = error_body(code, message)
            self.answer(status, [("Content-Type", "application/xml"),
                                 ("Content-Length", str(len(body)))], body)

        def forward(self, length, rate):
            headers = [(k, v) for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP]
            for attempt in (1, 2):
                connection = proxy.upstream(fresh=attempt == 2)
                try:
                    connection.putrequest(self.command, self.path, skip_host=True,
                                          skip_accept_encoding=True)
                    for name, value in headers:
                        connection.putheader(name, value)
                    connection.endheaders()
                    break
                except (http.client.HTTPException, OSError):
                    # A kept connection that the gateway closed meanwhile.
                    if attempt == 2:
                        raise
            # The gateway's failure is answered once the client's body is read,
            # so that the client sees the answer rather than a broken pipe.
            problem = None
            for piece in self.read_body(length, rate):
                if problem is None:
                    try:
                        connection.send(piece)
                    except (OSError, http.client.HTTPException) as error:
                        problem = error
            try:
                if problem is not None:
                    raise problem
                response = connection.getresponse()
                # Read also after HEAD (nothing): the connection then takes the next request.
                body = response.read(MAX_ANSWER + 1)
            except socket.timeout:
                proxy.drop_upstream()
                raise Refusal(504, "GatewayTimeout", "The gateway sent no answer within %g seconds"
                              % proxy.upstream_timeout)
            except (OSError, http.client.HTTPException) as error:
                proxy.drop_upstream()
                raise Refusal(502, "BadGateway", "The gateway ended the connection without an "
                              "answer (%s: %s)" % (type(error).__name__, error))
            if len(body) > MAX_ANSWER:
                proxy.drop_upstream()
                raise Refusal(502, "BadGateway", "The answer is longer than the proxy holds")
            if response.will_close:
                proxy.drop_upstream()
            # The answer is held whole: it goes on with its length, not in chunks.
            answer_headers = [(k, v) for k, v in response.getheaders()
                              if k.lower() not in HOP_BY_HOP and
                              (k.lower() != "content-length" or self.command == "HEAD")]
            if self.command != "HEAD":
                answer_headers.append(("Content-Length", str(len(body))))
            self.answer(response.status, answer_headers, body, rate)

        def handle_any(self):
            split = urllib.parse.urlsplit(self.path)
            self.entry = {"method": self.command, "path": urllib.parse.unquote(split.path),
                          "query": split.query, "status": 0, "received": 0, "sent": 0}
            self.logged = False
            try:
                if "transfer-encoding" in {k.lower() for k in self.headers.keys()}:
                    raise Refusal(501, "NotImplemented", "Chunked request bodies are not accepted")
                try:
                    length = int(self.headers.get("Content-Length", "0"))
                except ValueError:
                    length = -1
                if length < 0 or length > MAX_BODY:
                    raise Refusal(400, "InvalidArgument", "Bad Content-Length")
                try:
                    fault = proxy.faults.take(self.command, self.entry["path"], split.query)
                except (OSError, ValueError, re.error) as problem:
                    raise Refusal(500, "InternalError", "unreadable faults file: %s" % problem)
                if self.headers.get("Expect", "").lower() == "100-continue":
                    self.send_response_only(100)
                    self.end_headers()
                kind, value = fault if fault else ("pass", None)
                if fault and kind != "pass":
                    self.entry["fault"] = fault_name(fault)
                if kind == "status":
                    for _ in self.read_body(length, None):
                        pass
                    code = ERROR_CODES.get(value, "InternalError")
                    raise Refusal(value, code, "Scripted fault")
                if kind == "slowdown":
                    for _ in self.read_body(length, None):
                        pass
                    raise Refusal(503, "SlowDown", "Please reduce your request rate.")
                if kind == "reset":
                    for _ in self.read_body(length, None, value if value is not None
                                            else length // 2):
                        pass
                    self.log_entry()
                    self.reset()
                    return
                if kind == "hold":
                    for _ in self.read_body(length, None, value if value is not None
                                            else length // 2):
                        pass
                    self.log_entry()
                    stopping.wait(3600)
                    self.close_connection = True
                    return
                if kind == "stall":
                    for _ in self.read_body(length, None):
                        pass
                    self.log_entry()
                    stopping.wait(value)
                    self.close_connection = True
                    return
                self.forward(length, value if kind == "throttle" else None)
            except Refusal as refusal:
                self.refuse(refusal.status, refusal.code, str(refusal))

        def handle_safely(self):
            try:
                self.handle_any()
            except (ConnectionError, ssl.SSLError, socket.timeout, http.client.HTTPException,
                    OSError) as problem:
                # The client went away, or the gateway did: nothing more to answer.
                self.entry.setdefault("problem", type(problem).__name__)
                if self.entry["status"] == 0:
                    self.log_entry()
                proxy.drop_upstream()
                self.close_connection = True

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_safely

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--upstream-ca", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--faults")
    parser.add_argument("--upstream-timeout", type=float, default=600.0)
    args = parser.parse_args()

    proxy = Proxy(args)
    server = Server(("127.0.0.1", args.port), make_handler(proxy))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop(*_):
        stopping.set()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    staging = args.port_file + ".tmp"
    with open(staging, "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(staging, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
