"""load.<server>: a soak of the program through a host with wrk, every response checked by
scripts/load_check.lua."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

from client import curl, program_response_problems
from scripts.common import Failure, need
from scripts.site import Site, describe, die_with_parent, process_table

LOAD_CHECK = Path(__file__).resolve().parents[2] / "scripts" / "load_check.lua"

# (label, extra request headers, requests); both phases at the same concurrency.
LOAD_PHASES = [
    ("keep-alive", [], 15000),
    ("new connection per request", ["Connection: close"], 10000),
]
# The size of the body every other request sends, per host. Apache's mod_cgid is where a
# response can be lost to the body: a program that ends with part of it unread on the
# Unix socket has the socket reset under the response.
POST_BYTES = {"lighttpd": None, "apache2": 64 * 1024}
LOAD_THREADS = 4
LOAD_CONNECTIONS = 32
# A ceiling that ends a stuck run; the requests normally finish in a few seconds.
LOAD_SECONDS = 120
LOG_LINES_SHOWN = 10


def run_wrk(argv):
    """wrk runs for its whole --duration; once every thread has said it is done, SIGINT
    ends it early, and it reports as at the end of the duration."""
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          preexec_fn=die_with_parent) as wrk:
        lines = []
        for line in wrk.stdout:
            lines.append(line)
            if line == "thread done\n" and lines.count(line) == LOAD_THREADS:
                wrk.send_signal(signal.SIGINT)
        return "".join(line for line in lines if line != "thread done\n"), wrk.wait()


def phase_failures(site, wrk, label, headers, requests, post_bytes):
    argv = [wrk, "--threads", str(LOAD_THREADS), "--connections", str(LOAD_CONNECTIONS),
            "--duration", f"{LOAD_SECONDS}s", "--timeout", "10s",
            "--script", str(LOAD_CHECK)]
    for header in headers:
        argv += ["--header", header]
    argv += [site.url(site.program_path + "/load/path?n=1"), "--", str(requests // LOAD_THREADS)]
    if post_bytes:
        argv.append(str(post_bytes))
    output, returncode = run_wrk(argv)
    result = next((json.loads(line) for line in output.splitlines()
                   if line.startswith("{")), None)
    if returncode != 0 or result is None:
        raise Failure(f"wrk failed ({returncode}):\n{output}")
    p = result["latency_us"]
    print(f"info: {label}: {result['responses']} responses at {LOAD_CONNECTIONS} "
          f"connections, {result['requests_per_second']:.0f} req/s, latency "
          f"p50 {p['50'] / 1000:.2f} ms, p90 {p['90'] / 1000:.2f} ms, "
          f"p99 {p['99'] / 1000:.2f} ms, max {p['max'] / 1000:.2f} ms")
    failures = []
    if result["responses"] < requests:
        failures.append(f"{label}: {result['responses']} of {requests} responses "
                        f"within {LOAD_SECONDS} s")
    if result["mismatches"]:
        failures.append(f"{label}: {result['mismatches']} responses were not the "
                        f"program's, the first: {result['first_mismatch']}")
    errors = {k: v for k, v in result["errors"].items() if v}
    if errors:
        failures.append(f"{label}: wrk counted errors {errors}")
    return result["responses"], failures


def program_processes(site):
    """The processes under the host's own that do not run the host: the CGI programs, or
    what is left of them (a zombie runs nothing)."""
    table = process_table()
    host = os.path.realpath(site.host.binary)
    found, parents = {}, {site.processes[0].pid}
    while parents:
        children = {pid: info for pid, info in table.items() if info[0] in parents}
        found.update({pid: info for pid, info in children.items() if info[4] != host})
        parents = set(children) - set(found)
    return found


def load_test(host, program):
    wrk = need("wrk", "wrk")
    with Site(host, program) as site:
        failures, checked = [], 0
        for label, headers, requests in LOAD_PHASES:
            responses, found = phase_failures(site, wrk, label, headers, requests,
                                              POST_BYTES[host])
            checked += responses
            failures += found

        # Every CGI process must have been reaped once its response was out; give the last
        # ones a moment to exit, no more.
        deadline = time.monotonic() + 5
        while (left := program_processes(site)) and time.monotonic() < deadline:
            time.sleep(0.1)
        failures += [f"after the load: {describe(pid, info)} is left under {host}"
                     for pid, info in left.items()]

        url = site.url(site.program_path + "/after/load")
        failures += [f"after the load: {p}" for p in program_response_problems(curl(url), "GET")]
        log_problems = site.stop_and_check_logs()
        # A lost response is logged once per request; the first few say what happened.
        failures += [f"error log: {line}" for line in log_problems[:LOG_LINES_SHOWN]]
        if len(log_problems) > LOG_LINES_SHOWN:
            failures.append(f"error log: {len(log_problems) - LOG_LINES_SHOWN} more lines")
    if failures:
        raise Failure("\n".join(failures))
    print(f"ok   {checked} responses checked, no process left, error log clean")
