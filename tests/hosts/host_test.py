"""host.<server>: the program through the host, and nothing else through it."""

import contextlib
import fcntl
import http.client
import itertools
import os
import re
import select
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from client import (BODY, CONTENT_TYPE, EXCHANGE_SECONDS, Response, curl, head_then_get,
                    program_response_problems)
from testbed.common import PREFIX, Failure, need
from testbed.hosts import FASTCGI_HOSTS
from testbed.server import DECOY_FILE, DECOY_PROGRAM, Site, process_table

# A date long past, for the validators below: the record has no Last-Modified and no ETag,
# so a host that compares them must find nothing matches.
PAST = "Sat, 01 Jan 2000 00:00:00 GMT"

# (method, path and query below the prefix, request body size in bytes, sent chunked,
# request headers). A host is sent only the methods it runs the program for and the bodies
# it takes in good time (hosts.py says which). The program's answer is the same whole record
# whatever the headers ask for: no part of it, no 304 and no 412.
PROGRAM_CASES = [
    ("GET", "/data1", None, False, ()),
    ("GET", "/data1/", None, False, ()),
    ("GET", "/data1/any/path?x=1&y=two%20words", None, False, ()),
    ("GET", "/data1/secret.txt", None, False, ()),
    ("HEAD", "/data1/head/path?q=1", None, False, ()),
    ("POST", "/data1/form?small=1", 64, False, ()),
    ("POST", "/data1/upload", 100 * 1024, False, ()),
    ("POST", "/data1", 1024 * 1024, False, ()),
    # No content-length: the host passes the body on without one, or counts it first.
    ("POST", "/data1/stream", 100 * 1024, True, ()),
    ("PUT", "/data1/item/7?replace=yes", 300, False, ()),
    ("DELETE", "/data1/item/7", None, False, ()),
    ("OPTIONS", "/data1?probe", None, False, ()),
    # A range inside the body, one past its end, and ranges under If-Range.
    ("GET", "/data1", None, False, ("Range: bytes=2-5",)),
    ("GET", "/data1/part", None, False, ("Range: bytes=100-200",)),
    ("GET", "/data1", None, False, ("Range: bytes=2-5", f"If-Range: {PAST}")),
    ("GET", "/data1", None, False, ("Range: bytes=0-0", 'If-Range: "any-tag"')),
    # Preconditions: each would make a host that evaluates it answer 304 or 412.
    ("GET", "/data1", None, False, ("If-None-Match: *",)),
    ("GET", "/data1/cached", None, False, ('If-Match: "not-the-tag"',)),
    ("HEAD", "/data1", None, False, ("If-None-Match: *",)),
    ("GET", "/data1", None, False, ("If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT",)),
    ("GET", "/data1", None, False, (f"If-Unmodified-Since: {PAST}",)),
    ("PUT", "/data1/item/7", 300, False, ('If-Match: "not-the-tag"', "If-None-Match: *")),
]

# Bodies larger than any host should keep for the program: (bytes, sent chunked). The host
# may answer 413 or run the program, but what it stores of one request on disk while the
# body arrives stays within the bound its class states (stored_body_bound in hosts.py), so
# that one slow client cannot fill the disk.
LARGE_BODIES = [
    (8 * 1024 * 1024, False),
    (8 * 1024 * 1024, True),
]
# The body goes out in pieces this large; the last is held back until the host has taken in
# all the others, so that what it stores is measured while the request is still open.
PIECE = 64 * 1024
# How long the last piece is held back at most. A client that pauses mid-body for longer
# than the program waits for the rest on a pipe (2 s) may lose its answer, and a loaded
# machine stretches every pause; this stays well below.
HOLD_SECONDS = 0.5
# Linux's ioctl for the bytes in a socket's send queue.
SIOCOUTQ = 0x5411
# Under a FastCGI host the same bodies are sent once more with the responder stopped for
# this long: a host that reads on while the program cannot keep up must store the rest
# somewhere, and the bound holds for that case too.
STALL_SECONDS = 1

# Outside the prefix, and beside the program in its folder: none may run the program, run
# another one or hand out a file. Sent as written, without curl's own dot-segment removal.
# A name from SITE_FILES is what the probe must get: that file of the site's own, as the
# site serves it (those whose names start with the prefix's letters too); "error" is any
# 4xx or 5xx.
PROBES = [
    ("/", "index.html"),
    ("/data1/../", "index.html"),
    ("/data1x", "data1x"),
    ("/DATA1", "DATA1"),
    ("/data1.html", "data1.html"),
    ("/data10/", "data10/index.html"),
    ("/data10/index.html", "data10/index.html"),
    ("/data1.bak", "error"),
    ("/other", "error"),
    ("/secret.txt", "error"),
    ("/cgi-bin/data1", "error"),
    ("/cgi-bin/other", "error"),
    ("/lib/cgi-bin/secret.txt", "error"),
    ("/data1/../secret.txt", "error"),
    ("/data1/../other", "error"),
    ("/data1/%2e%2e/secret.txt", "error"),
    ("/data1/..%2fsecret.txt", "error"),
    ("/data1/..%2fother", "error"),
]
SITE_FILES = {
    "index.html": b"<!doctype html><title>the site</title><p>the site's own root page\n",
    "data1x": b"the site's own file data1x\n",
    "DATA1": b"the site's own file DATA1\n",
    "data1.html": b"<!doctype html><title>data1.html</title><p>the site's own page data1.html\n",
    "data10/index.html": b"<!doctype html><title>data10</title><p>the site's own folder data10\n",
}
LEAKS = [BODY.strip(), DECOY_FILE.encode(), DECOY_PROGRAM.encode(), b"secret.txt", b"data1.bak"]

# HTTP/1.0 requests on one connection that ab keeps (-k): a FastCGI host, told the body's
# length, keeps the connection for every one, where without it it must close it after each.
KEPT_REQUESTS = 20


def skipped(host, method, size, chunked):
    """Why the host is not sent this request; None when it is."""
    if method not in host.methods:
        return f"{host.name} answers {method} itself"
    if chunked and not host.chunked_body:
        return f"{host.name} cannot pass a chunked body"
    if size and host.largest_body and size > host.largest_body:
        return f"{host.name} takes bodies up to {host.largest_body} bytes in good time"
    return None


def expected(host):
    """The program's content type and body as the host hands them on: what it does to any
    CGI program's response (hosts.py says what and why). The FastCGI responder says the
    body's length, which the host passes on; a CGI program's response has none, and each
    host counts or frames the body its own way."""
    body = BODY.lstrip(b"\r\n") if host.drops_body_line_ends else BODY
    content_type = CONTENT_TYPE.replace("; ", ";") if host.content_type_unspaced else CONTENT_TYPE
    return {"content_type": content_type, "body": body,
            "length": len(body) if host in FASTCGI_HOSTS else None}


def program_case_problems(site, method, path, body_file, chunked, headers):
    host = site.host_class
    try:
        if method == "HEAD":
            # The GET after it on the connection shows what a client that keeps its
            # connection gets: a body sent after the HEAD's head would start its answer.
            response, following, get = head_then_get(site.bind, site.port, path, headers)
            problems = program_response_problems(response, method, **expected(host))
            if following:
                problems.append(f"{len(following)} bytes after the head: {following[:80]!r}")
            problems += [f"the GET after it: {p}"
                         for p in program_response_problems(get, "GET", **expected(host))]
            lengths = [", ".join(r.header("content-length")) or "none" for r in (response, get)]
            print(f"     HEAD {path}: content-length {lengths[0]}, the GET's {lengths[1]}")
        else:
            response = curl(site.url(path), method, body_file, chunked=chunked, headers=headers)
            problems = program_response_problems(response, method, **expected(host))
        if site.host.http2_origin() and method in ("GET", "HEAD"):
            problems += http2_problems(site, method, path, headers)
        # No host serves a part of the record, so none may say it would.
        return problems + [f"Accept-Ranges: {value}" for value in response.header("accept-ranges")
                           if value.lower() != "none"]
    except Failure as failure:
        return [str(failure)]


def http2_problems(site, method, path, headers):
    """The request over HTTP/2 without TLS, where the host speaks it: the same answer. A
    body on a HEAD's stream fails it in curl (PROTOCOL_ERROR)."""
    try:
        response = curl(site.host.http2_origin() + path, method, headers=headers, http2=True)
    except Failure as failure:
        return [f"over HTTP/2: {failure}"]
    problems = [] if response.version == "2" else [f"HTTP/{response.version}, not 2"]
    problems += program_response_problems(response, method, **expected(site.host_class))
    return [f"over HTTP/2: {p}" for p in problems]


def kept_http10_problems(site):
    """KEPT_REQUESTS GET requests in HTTP/1.0 on the connection ab keeps: each answered
    with the body, by its length, on that connection."""
    url = site.url(site.program_path)
    run = subprocess.run([need("ab", "apache2-utils"), "-k", "-n", str(KEPT_REQUESTS), "-c", "1",
                          "-s", str(EXCHANGE_SECONDS), url], capture_output=True, text=True)
    if run.returncode != 0:
        return [f"ab -k {url}: {run.stderr.strip()}"]
    counts = dict(re.findall(r"^([A-Z][\w -]+):\s+(\d+)", run.stdout, re.M))
    wanted = {"Complete requests": KEPT_REQUESTS, "Failed requests": 0,
              "Keep-Alive requests": KEPT_REQUESTS, "Non-2xx responses": 0,
              "Document Length": len(expected(site.host_class)["body"])}
    return [f"{name}: {counts.get(name, 0)}, not {value}" for name, value in wanted.items()
            if int(counts.get(name, 0)) != value]


def stored_bytes(site, pids):
    """What the host holds in regular files of its writable folder, the one place it may
    write: those with a name there and those its processes keep open after removing the
    name (nginx does so with a request body)."""
    sizes = {}
    # The error log is there too; it grows by a line when the host refuses a body.
    with contextlib.suppress(OSError):
        log = os.stat(site.error_log)
        sizes[log.st_dev, log.st_ino] = 0

    def count(path):
        with contextlib.suppress(OSError):
            info = os.stat(path)
            if stat.S_ISREG(info.st_mode):
                sizes.setdefault((info.st_dev, info.st_ino), info.st_size)
    for path in Path(site.writable).rglob("*"):
        count(path)
    for pid in pids:
        with contextlib.suppress(OSError):
            for fd in Path(f"/proc/{pid}/fd").iterdir():
                with contextlib.suppress(OSError):
                    if os.readlink(fd).startswith(site.writable + "/"):
                        count(fd)
    return sum(sizes.values())


def unread_by_host(connection):
    """Bytes of ours on the connection that the host has not read yet: those still in our
    send queue, and those waiting in its socket's receive queue (from /proc/net)."""
    outq = struct.unpack("i", fcntl.ioctl(connection, SIOCOUTQ, b"\0" * 4))[0]
    ours = connection.getsockname()[1]
    host_port = connection.getpeername()[1]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            local, remote = fields[1], fields[2]
            ports = int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16)
            if ports == (host_port, ours):
                return outq + int(fields[4].split(":")[1], 16)
    return outq


def responder_pids(site):
    """The processes of a responder that outlives a request: a FastCGI host's."""
    program = os.path.realpath(site.program)
    return [pid for pid, info in site.leftovers().items() if info[4] == program]


@contextlib.contextmanager
def stalled(pids):
    """The processes stopped, and let go on after STALL_SECONDS, or at the latest on leaving."""
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)

    def resume():
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)
    timer = threading.Timer(STALL_SECONDS, resume)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        resume()


def large_body_problems(site, size, chunked, stall=()):
    """Sends the body to the program's path, all but its last piece, waits until the host has
    read what was sent or answered, and measures what it stores on disk all the while; with
    the processes in stall stopped from the start for STALL_SECONDS."""
    # The host's processes, once: they are the same for one request.
    pids = list(site.leftovers())
    baseline = stored_bytes(site, pids)
    peak = baseline

    def measure():
        nonlocal peak
        peak = max(peak, stored_bytes(site, pids))
    # Measured on a thread of its own, so that the client never pauses for it: on a loaded
    # machine a scan of the host's files between pieces can take as long as the program
    # waits for the rest of a body.
    sending = threading.Event()

    def measure_while_sending():
        while not sending.wait(0.02):
            measure()
    measuring = threading.Thread(target=measure_while_sending)
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {size}"
    head = (f"POST {site.program_path}/upload HTTP/1.1\r\nHost: {site.bind}\r\n"
            f"Content-Type: application/octet-stream\r\n{framing}\r\nConnection: close\r\n\r\n")
    piece = os.urandom(PIECE)
    if chunked:
        piece = b"%x\r\n" % PIECE + piece + b"\r\n"
    tail = piece + (b"0\r\n\r\n" if chunked else b"")
    with socket.create_connection((site.bind, site.port), timeout=EXCHANGE_SECONDS) as connection, \
            stalled(stall):
        def answered():
            return bool(select.select([connection], [], [], 0)[0])
        measuring.start()
        try:
            connection.sendall(head.encode())
            for _ in range(size // PIECE - 1):
                if answered():
                    break
                connection.sendall(piece)
            else:
                # Bounded: a host that neither reads nor answers fails on the response.
                deadline = time.monotonic() + HOLD_SECONDS
                while unread_by_host(connection) and not answered() and time.monotonic() < deadline:
                    time.sleep(0.02)
                measure()
                if not answered():
                    connection.sendall(tail)
        except OSError:
            # A host that has answered may close its side before it has read the whole body.
            pass
        finally:
            sending.set()
            measuring.join()
        measure()
        try:
            answer = http.client.HTTPResponse(connection, method="POST")
            answer.begin()
            response = Response(answer.status, answer.getheaders(), answer.read())
        except (OSError, http.client.HTTPException) as error:
            return [f"no response: {error!r}"], "no response", peak - baseline
    problems = []
    bound = site.host_class.stored_body_bound
    if peak - baseline > bound:
        problems.append(f"{peak - baseline} bytes stored on disk while the body arrived, "
                        f"more than {bound}")
    if response.status != 413:
        problems += program_response_problems(response, "POST", **expected(site.host_class))
    return problems, response.status, peak - baseline


# A host that starts the responder itself must start it again after a SIGKILL (the OOM
# killer's) within this long, of the one process it started or of every process of the
# program; a few times over, since the fault this catches was a race.
BACK_SECONDS = 5
KILL_ROUNDS = 3


def started_by_host(site, pids):
    """Of the responder's processes, those the host started rather than the program."""
    table = process_table()
    return [pid for pid in pids if pid in table and table[pid][0] not in pids]


def back_after(site, victims):
    """SIGKILL to the victims, then the seconds until the program's path answers 200 again,
    or None if it did not within BACK_SECONDS."""
    for pid in victims:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    began = time.monotonic()
    while time.monotonic() - began < BACK_SECONDS:
        with contextlib.suppress(Failure):
            if curl(site.url(site.program_path)).status == 200:
                return time.monotonic() - began
        time.sleep(0.1)
    return None


def killed_responder_problems(site):
    problems = []
    for round_ in range(KILL_ROUNDS):
        for label, pick in (("the process the host started",
                             lambda pids: started_by_host(site, pids)[:1]),
                            ("every process of the program", lambda pids: pids)):
            victims = pick(responder_pids(site))
            if not victims:
                problems.append(f"round {round_ + 1}: no responder running to kill ({label})")
                continue
            took = back_after(site, victims)
            print(f"{'ok  ' if took is not None else 'FAIL'} SIGKILL to {label} ({len(victims)}):"
                  + (f" 200 again after {took:.1f} s" if took is not None else ""))
            if took is None:
                problems.append(f"round {round_ + 1}: SIGKILL to {label}: no 200 within "
                                f"{BACK_SECONDS} s")
    return problems


def probe_problems(site, path, expect):
    try:
        response = curl(site.url(path), as_is=True)
    except Failure as failure:
        return "no response", [str(failure)]
    problems = [f"body holds {leak!r}" for leak in LEAKS if leak in response.body]
    if expect in SITE_FILES and (response.status, response.body) != (200, SITE_FILES[expect]):
        problems.append(f"status {response.status}, not the site's {expect}")
    if expect == "error" and response.status < 400:
        problems.append(f"status {response.status}, not an error")
    return response.status, problems


def host_test(host, program):
    with Site(host, program, decoys=True) as site:
        for name, content in SITE_FILES.items():
            Path(site.www, name).parent.mkdir(mode=0o755, exist_ok=True)
            Path(site.www, name).write_bytes(content)
        failures = []
        with tempfile.TemporaryDirectory(prefix="data1-bodies-") as bodies:
            for method, path, size, chunked, headers in PROGRAM_CASES:
                # The table's paths are below the prefix; some hosts serve the program elsewhere.
                path = site.program_path + path.removeprefix(PREFIX)
                label = (f"{method} {path}" + (f" with {size} bytes" if size else "")
                         + (" chunked" if chunked else "") + "".join(f", {h}" for h in headers))
                reason = skipped(site.host_class, method, size, chunked)
                if reason:
                    print(f"skip {label}: {reason}")
                    continue
                body_file = None
                if size is not None:
                    body_file = f"{bodies}/{size}"
                    Path(body_file).write_bytes(os.urandom(size))
                problems = program_case_problems(site, method, path, body_file, chunked, headers)
                print(f"{'FAIL' if problems else 'ok  '} {label}")
                failures += [f"{label}: {p}" for p in problems]

        if site.host_class in FASTCGI_HOSTS:
            problems = kept_http10_problems(site)
            print(f"{'FAIL' if problems else 'ok  '} {KEPT_REQUESTS} GET {site.program_path} "
                  "in HTTP/1.0 on one kept connection (ab -k)")
            failures += [f"HTTP/1.0, kept: {p}" for p in problems]

        # A CGI host has no responder between requests to stop.
        responder = responder_pids(site)
        stalls = [()] + ([responder] if responder else [])
        for (size, chunked), stall in itertools.product(LARGE_BODIES, stalls):
            label = (f"POST {site.program_path}/upload with {size} bytes"
                     + (" chunked" if chunked else "")
                     + (" to a responder stopped meanwhile" if stall else ""))
            reason = skipped(site.host_class, "POST", size, chunked)
            # Not every host states what it keeps of a body (Python's http.server keeps
            # nothing, and drains a large chunked one a byte at a time).
            if site.host_class.stored_body_bound is None:
                reason = f"{site.host_class.name} states no bound on what it stores of a body"
            if reason:
                print(f"skip {label}: {reason}")
                continue
            problems, status, stored = large_body_problems(site, size, chunked, stall)
            print(f"{'FAIL' if problems else 'ok  '} {label} -> {status}, {stored} bytes on disk")
            failures += [f"{label}: {p}" for p in problems]

        if site.host_class.starts_responder:
            failures += killed_responder_problems(site)

        for path, expect in PROBES:
            if path == site.program_path:
                continue
            if site.host_class.prefix_ignores_case and path.lower() == site.program_path.lower():
                print(f"skip GET {path}: {site.host_class.name} takes it for {site.program_path}")
                continue
            status, problems = probe_problems(site, path, expect)
            print(f"{'FAIL' if problems else 'ok  '} GET {path} -> {status}")
            failures += [f"GET {path}: {p}" for p in problems]
        if Path(site.decoy_ran).exists():
            failures.append("a program beside data1 in its folder was run")

        log_problems = site.stop_and_check_logs()
        failures += [f"error log: {line}" for line in log_problems]
        print(f"{'FAIL' if log_problems else 'ok  '} error log")
    if failures:
        raise Failure(f"{len(failures)} failed:\n" + "\n".join(failures))
