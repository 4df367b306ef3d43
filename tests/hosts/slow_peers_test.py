"""load.slow_peers: what peers that hold connections cost the others.

First, 4500 connections to the responder's socket from one peer, as any process of the
socket's group could open them, half of them silent and half sending a byte every 2 s, each
opened again as soon as the program closes it; meanwhile an honest client sends 100
requests a second on new connections, and at least 99 % of them must be answered. The
responder runs as data1.socket starts it, on four CPUs: four workers, each with the slots
the descriptor limit leaves (about 1000), fewer than the attack holds.

Beside it, real servers passing on real clients' bodies, which the program's bounds on a
request must not cut off: 1 MiB through nginx, just under 2 MiB through lighttpd (the
snippet's limit counts the request's header too), and a slow client's body paced at 16 KiB
a second for 30 s, half as long again as the 20 s the program's bound on a body starts from,
through Apache's mod_proxy_fcgi and lighttpd, which pass a body on as it comes. Each case
has servers and a responder of its own, so all of them run at once.
"""

import http.client
import os
import resource
import socket
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from client import FASTCGI_RESPONSE, Response, program_response_problems
from host_test import expected
from testbed.common import PREFIX, Failure, own_cpus
from testbed.server import Site

CPUS = 4
ATTACK_CONNECTIONS = 4500
TRICKLE_SECONDS = 2
HONEST_RATE = 100  # requests a second
HONEST_REQUESTS = 1000
ANSWERED_SHARE = 0.99
# A generous bound on one answer: past it, the request is counted as not answered.
ANSWER_SECONDS = 10
PACE, PACED_SECONDS = 16 * 1024, 30  # bytes a second
PACED_BYTES = PACE * PACED_SECONDS


def record(kind, content=b"", request_id=1):
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content


def pair(name, value):
    return bytes([len(name), len(value)]) + name + value


REQUEST = (record(1, struct.pack(">HB5x", 1, 0))
           + record(4, pair(b"REQUEST_METHOD", b"GET") + pair(b"SCRIPT_NAME", PREFIX.encode()))
           + record(4) + record(5))
# What a trickling peer sends, a byte at a time: a request begun, then parameters that
# never end.
TRICKLE = record(1, struct.pack(">HB5x", 1, 0)) + struct.pack(">BBHHBx", 1, 4, 1, 65535, 0)


def reply_of(data):
    """The STDOUT content of a reply, record by record."""
    out, at = b"", 0
    while at + 8 <= len(data):
        _, kind, _, length, padding = struct.unpack(">BBHHB", data[at:at + 7])
        if kind == 6:
            out += data[at + 8:at + 8 + length]
        at += 8 + length + padding
    return out


def honest_request(path):
    """Seconds to the whole answer, or None when there was none within ANSWER_SECONDS."""
    began = time.monotonic()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(ANSWER_SECONDS)
            s.connect(path)
            s.sendall(REQUEST)
            data = b""
            while piece := s.recv(65536):
                data += piece
                if time.monotonic() - began > ANSWER_SECONDS:
                    return None
    except OSError:
        return None
    return time.monotonic() - began if reply_of(data) == FASTCGI_RESPONSE else None


class Attack:
    """The held connections, each opened again once the program closes it, until stopped."""

    def __init__(self, path):
        self.path = path
        self.sockets = [None] * ATTACK_CONNECTIONS
        self.sent = [0] * ATTACK_CONNECTIONS
        self.reopened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def open(self, i):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(self.path)
        except BlockingIOError:  # the listener's queue is full; later
            s.close()
            return
        self.sockets[i], self.sent[i] = s, 0

    def closed(self, s):
        try:
            return s.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def run(self):
        last_trickle = 0.0
        while not self.stopping.is_set():
            trickle = time.monotonic() - last_trickle >= TRICKLE_SECONDS
            if trickle:
                last_trickle = time.monotonic()
            for i, s in enumerate(self.sockets):
                if s is not None and self.closed(s):
                    s.close()
                    self.sockets[i] = s = None
                    self.reopened += 1
                if s is None:
                    self.open(i)
                elif trickle and i % 2:
                    byte = TRICKLE[self.sent[i]:self.sent[i] + 1] or b"x"
                    try:
                        s.send(byte)
                        self.sent[i] += 1
                    except OSError:
                        pass
            self.stopping.wait(0.2)
        for s in self.sockets:
            if s is not None:
                s.close()

    def held(self):
        return sum(s is not None for s in self.sockets)


def attack_problems(program):
    with Site("nginx-fastcgi", program) as site:
        attack = Attack(site.fastcgi_socket)
        attack.thread.start()
        try:
            deadline = time.monotonic() + 30
            while attack.held() < ATTACK_CONNECTIONS and time.monotonic() < deadline:
                time.sleep(0.1)
            print(f"ok   {attack.held()} connections held by the attack")
            times = []
            with ThreadPoolExecutor(max_workers=64) as pool:
                futures = []
                for _ in range(HONEST_REQUESTS):
                    futures.append(pool.submit(honest_request, site.fastcgi_socket))
                    time.sleep(1 / HONEST_RATE)
                times = [f.result() for f in futures]
        finally:
            attack.stopping.set()
            attack.thread.join()
        answered = sorted(t for t in times if t is not None)
        within = sum(t <= 1 for t in answered)
        share = len(answered) / len(times)
        slowest = f", the slowest {answered[-1]:.2f} s" if answered else ""
        print(f"{'ok  ' if share >= ANSWERED_SHARE else 'FAIL'} {len(answered)} of {len(times)} "
              f"honest requests answered, {within} within 1 s{slowest}; the attack's "
              f"connections were closed {attack.reopened} times")
        problems = []
        if share < ANSWERED_SHARE:
            problems.append(f"{len(answered)} of {len(times)} honest requests answered under "
                            f"{ATTACK_CONNECTIONS} held connections, fewer than "
                            f"{ANSWERED_SHARE:.0%}")
        return problems + [f"log: {line}" for line in site.stop_and_check_logs()]


def post(site, size, pace=None):
    """A POST of size bytes to the program through the host, all at once or pace bytes a
    second; the problems with its answer."""
    head = (f"POST {site.program_path}/upload HTTP/1.1\r\nHost: {site.bind}\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n"
            "Connection: close\r\n\r\n").encode()
    body = os.urandom(size)
    with socket.create_connection((site.bind, site.port), timeout=ANSWER_SECONDS) as s:
        s.sendall(head)
        if pace is None:
            s.sendall(body)
        else:
            step = pace // 4
            for at in range(0, size, step):
                s.sendall(body[at:at + step])
                time.sleep(0.25)
        answer = http.client.HTTPResponse(s, method="POST")
        answer.begin()
        response = Response(answer.status, answer.getheaders(), answer.read())
    return program_response_problems(response, "POST", **expected(site.host_class))


def body_problems(program):
    cases = [("nginx-fastcgi", 1024 * 1024, None),
             ("lighttpd-fastcgi", 2 * 1024 * 1024 - 8192, None),
             ("apache2-fastcgi", PACED_BYTES, PACE), ("lighttpd-fastcgi", PACED_BYTES, PACE)]
    problems = []

    def one(host, size, pace):
        with Site(host, program) as site:
            found = post(site, size, pace)
            found += [f"log: {line}" for line in site.stop_and_check_logs()]
        label = f"{size} bytes through {host}" + (f" at {pace} bytes a second" if pace else "")
        print(f"{'FAIL' if found else 'ok  '} {label}")
        problems.extend(f"{label}: {p}" for p in found)
    # The paced ones take half a minute each: all at once.
    threads = [threading.Thread(target=one, args=case) for case in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return problems


def slow_peers_test(program):
    # The responder and the servers inherit these four.
    os.sched_setaffinity(0, own_cpus(CPUS, "load.slow_peers"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < ATTACK_CONNECTIONS + 1000:
        raise Failure(f"the descriptor limit's hard bound {hard} is below what the attack holds")
    resource.setrlimit(resource.RLIMIT_NOFILE, (ATTACK_CONNECTIONS + 1000, hard))
    # The attack and the paced bodies take about as long: side by side.
    with ThreadPoolExecutor(max_workers=2) as pool:
        attack, bodies = pool.submit(attack_problems, program), pool.submit(body_problems, program)
        problems = attack.result() + bodies.result()
    if problems:
        raise Failure(f"{len(problems)} failed:\n" + "\n".join(problems))
