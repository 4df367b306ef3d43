"""load.<server>: a soak of the program through a host with wrk, every response checked by
load_check.lua."""

import json
import signal
import subprocess
import time
from pathlib import Path

from client import curl, program_response_problems
from scripts.site import Failure, Site, describe, die_with_parent, need, process_table

HERE = Path(__file__).resolve().parent

# (label, extra request headers, requests); both phases at the same concurrency.
LOAD_PHASES = [
    ("keep-alive", [], 15000),
    ("new connection per request", ["Connection: close"], 10000),
]
LOAD_THREADS = 4
LOAD_CONNECTIONS = 32
# A ceiling that ends a stuck run; the requests normally finish in a few seconds.
LOAD_SECONDS = 120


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


def phase_failures(site, wrk, label, headers, requests):
    argv = [wrk, "--threads", str(LOAD_THREADS), "--connections", str(LOAD_CONNECTIONS),
            "--duration", f"{LOAD_SECONDS}s", "--timeout", "10s",
            "--script", str(HERE / "load_check.lua")]
    for header in headers:
        argv += ["--header", header]
    argv += [site.url("/data1/load/path?n=1"), "--", str(requests // LOAD_THREADS)]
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


def load_test(program):
    wrk = need("wrk", "wrk")
    with Site("lighttpd", program) as site:
        failures, checked = [], 0
        for label, headers, requests in LOAD_PHASES:
            responses, found = phase_failures(site, wrk, label, headers, requests)
            checked += responses
            failures += found

        # Every CGI process must have been reaped once its response was out; give the last
        # ones a moment to exit, no more.
        deadline = time.monotonic() + 5
        while True:
            lighttpd = site.processes[0].pid
            children = {pid: info for pid, info in process_table().items() if info[0] == lighttpd}
            if not children or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        failures += [f"after the load: {describe(pid, info)} is left under lighttpd"
                     for pid, info in children.items()]

        problems = program_response_problems(curl(site.url("/data1/after/load")), "GET")
        failures += [f"after the load: {p}" for p in problems]
        failures += [f"error log: {line}" for line in site.stop_and_check_logs()]
    if failures:
        raise Failure("\n".join(failures))
    print(f"ok   {checked} responses checked, no process left, error log clean")
