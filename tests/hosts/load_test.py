"""load.<server>: a soak of the program through a host with wrk, every response checked by
tests/hosts/testbed/load_check.lua, and every request without a response accounted for.

wrk counts a read error whenever a connection ends without the response it waits for. Most
such ends are a lost response, which fails the soak. One is not: a host may close an idle
keep-alive connection between requests (RFC 9112, 9.5), and if wrk had just written its
next request there, that request never reached the host. Apache's mpm_event does so
whenever all the threads of a child are busy: it closes that child's idle keep-alive
connections, so that their clients go to another child. So each request is named in its
query string, and where the host logs every request it read (Apache here), each one that
got no response is looked up there: one Apache never read was lost to its own close, and is
counted and shown; one it read is a lost response. Where the host keeps no such log, every
request without a response fails the soak.

Under a FastCGI host the soak also restarts the responder a few times while wrk runs: SIGTERM,
a wait for its exit with status 0, and a new start on the same listening socket, which the
site holds, as data1.socket does; the connections that arrive meanwhile wait in its queue.
"""

import os
import re
import time
from pathlib import Path
from typing import NamedTuple
from urllib.parse import parse_qs

from client import BODY, curl, program_response_problems
from testbed.common import Failure, need
from testbed.hosts import FASTCGI_HOSTS, HOSTS
from testbed.server import Site, describe, process_table
from testbed.wrk import command as wrk_command, report, run_shares


# (label, extra request headers, requests); both phases at the same concurrency.
LOAD_PHASES = [
    ("keep-alive", [], 15000),
    ("new connection per request", ["Connection: close"], 10000),
]
# One connection per wrk thread, so that load_check.lua can follow each request to its
# response.
LOAD_CONNECTIONS = 32
# A ceiling that ends a stuck run; the requests normally finish in a few seconds.
LOAD_SECONDS = 120
# A response slower than this is a hang.
RESPONSE_SECONDS = 10
LOG_LINES_SHOWN = 10


class Soak(NamedTuple):
    # The size of the body every other request sends; 0: none.
    post_bytes: int = 0
    # Whether the host logs each request it read, so that a request without a response can
    # be told apart: lost to the host's own close, or a lost response.
    request_log: bool = False
    # How many times the FastCGI responder is restarted in each phase, while wrk runs.
    restarts: int = 0


# Apache's mod_cgid is where a response can be lost to the body: a program that ends with
# part of it unread on the Unix socket has the socket reset under the response. 64 KiB is
# also more than one FastCGI record holds, so the responder gets the body in several.
SOAKS = {
    "lighttpd": Soak(),
    "apache2": Soak(post_bytes=64 * 1024, request_log=True),
    "nginx-fastcgi": Soak(post_bytes=64 * 1024, restarts=5),
    "apache2-fastcgi": Soak(post_bytes=64 * 1024, request_log=True, restarts=5),
    "caddy": Soak(post_bytes=64 * 1024, restarts=5),
    # lighttpd starts the program itself: two copies, each one process.
    "lighttpd-fastcgi": Soak(post_bytes=64 * 1024),
}

# Apache's line for each request it read: status, body bytes sent, and the query string,
# which names the request.
APACHE_REQUEST_LOG = re.compile(r"^(\d{3}) (\d+|-) \??(.*)$")


def with_request_log(host_class):
    """The host with a line in run/requests.log for every request it read."""
    class Logged(host_class):
        def configure(self, prefix):
            super().configure(prefix)
            s = self.site
            with open(f"{s.scratch}/apache2.conf", "a") as conf:
                conf.write(f'LogFormat "%>s %B %q" data1_load\n'
                           f'CustomLog "{s.writable}/requests.log" data1_load\n')

        def requests_read(self):
            """(phase, request name) -> (status, body bytes) for each request Apache read."""
            read = {}
            for line in Path(self.site.writable, "requests.log").read_text().splitlines():
                match = APACHE_REQUEST_LOG.match(line)
                if not match:
                    raise Failure(f"requests.log: cannot read {line!r}")
                query = parse_qs(match[3])
                key = (query.get("phase", [""])[0], query.get("request", [""])[0])
                read[key] = (int(match[1]), match[2])
            return read

    return Logged


class LoadSite(Site):
    """A site for the soak, with the host's log of the requests it read, if asked."""

    def __init__(self, host, program, request_log=False):
        super().__init__(host, program)
        if request_log:
            self.host_class = with_request_log(self.host_class)


def run_phase(site, wrk, phase, label, headers, requests, soak):
    """wrk's report of one phase, with the restarts made while it ran."""
    per_thread = -(-requests // LOAD_CONNECTIONS)
    argv = wrk_command(wrk, site.url(f"{site.program_path}/load/path?phase={phase}"),
                       LOAD_CONNECTIONS, LOAD_CONNECTIONS, LOAD_SECONDS, RESPONSE_SECONDS,
                       per_thread, soak.post_bytes, follow=True, headers=headers)

    # Restart k of n comes once k/(n+1) of the responses are in, so that each has
    # requests on their way before and after it, however fast the machine is.
    restarts = []

    def progress(fraction):
        if len(restarts) < soak.restarts and fraction >= (len(restarts) + 1) / (soak.restarts + 1):
            restarts.append(site.restart_responder())

    output, returncode = run_shares(argv, LOAD_CONNECTIONS, progress)
    result = report(output)
    if returncode != 0 or result is None:
        raise Failure(f"wrk failed ({returncode}):\n{output}")
    result["expected"] = per_thread * LOAD_CONNECTIONS
    result["restarts"] = restarts
    return result


def phase_failures(label, result, soak, requests_read, phase):
    """What is amiss in one phase; prints what it saw."""
    p = result["latency_us"]
    print(f"info: {label}: {result['responses']} responses at {LOAD_CONNECTIONS} "
          f"connections, {result['requests_per_second']:.0f} req/s, latency "
          f"p50 {p['50'] / 1000:.2f} ms, p90 {p['90'] / 1000:.2f} ms, "
          f"p99 {p['99'] / 1000:.2f} ms, max {p['max'] / 1000:.2f} ms; "
          f"{result['closes_announced']} connections closed as announced")
    if result["restarts"]:
        print(f"info: {label}: {len(result['restarts'])} restarts of the program under way, "
              f"each exit within {max(result['restarts']) * 1000:.0f} ms of SIGTERM")
    failures = []
    if len(result["restarts"]) < soak.restarts:
        failures.append(f"{label}: {len(result['restarts'])} of {soak.restarts} restarts "
                        "were made before wrk ended")
    if result["responses"] < result["expected"]:
        failures.append(f"{label}: {result['responses']} of {result['expected']} responses "
                        f"within {LOAD_SECONDS} s")
    if result["mismatches"]:
        failures.append(f"{label}: {result['mismatches']} responses were not the "
                        f"program's, the first: {result['first_mismatch']}")
    if result["requests_written"] != result["responses"] + result["unanswered"]:
        failures.append(f"{label}: wrk wrote {result['requests_written']} requests but "
                        f"{result['responses']} were answered and {result['unanswered']} "
                        "not; the count of requests without a response cannot be trusted")
    errors = {k: v for k, v in result["errors"].items() if v}
    closes = {}
    # A read or write error is a connection that ended under wrk; with the host's log, the
    # requests lost with it are accounted for below.
    if requests_read is not None:
        closes = {k: errors.pop(k) for k in ("read", "write") if k in errors}
    if errors:
        failures.append(f"{label}: wrk counted errors {errors}")
    names = result["unanswered_requests"].split()
    if requests_read is None:
        if result["unanswered"]:
            failures.append(f"{label}: {result['unanswered']} requests got no response, the "
                            f"first: {' '.join(names[:LOG_LINES_SHOWN])}")
        return failures
    if len(names) < result["unanswered"]:
        failures.append(f"{label}: {result['unanswered']} requests got no response, too "
                        "many to look up in the host's log")
        return failures
    lost = [(name, requests_read[phase, name]) for name in names
            if (phase, name) in requests_read]
    failures += [f"{label}: request {name} reached the host, which logged status {status} "
                 f"and {size} bytes, but no response came back" for name, (status, size)
                 in lost[:LOG_LINES_SHOWN]]
    if closes or names:
        print(f"info: {label}: {len(names) - len(lost)} requests were written on a keep-alive "
              f"connection the host closed before it read them (wrk counted errors {closes})")
    return failures


def responses_logged_amiss(requests_read):
    """Apache's own account of what it sent: the program's body with status 200."""
    return [f"requests.log: request {name} of phase {phase}: status {status}, {size} bytes"
            for (phase, name), (status, size) in sorted(requests_read.items())
            if status != 200 or size != str(len(BODY))]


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
    soak = SOAKS[host]
    if host not in HOSTS:
        raise Failure(f"{host} is not a host of tests/hosts/testbed/hosts.py")
    with LoadSite(host, program, request_log=soak.request_log) as site:
        failures, results = [], []
        for phase, (label, headers, requests) in enumerate(LOAD_PHASES):
            results.append(run_phase(site, wrk, phase, label, headers, requests, soak))

        # Every CGI process must have been reaped once its response was out; give the last
        # ones a moment to exit, no more. A FastCGI responder lives on (under lighttpd, as
        # its child), and Site checks that it goes with the host.
        left = {}
        if not issubclass(site.host_class, FASTCGI_HOSTS):
            deadline = time.monotonic() + 5
            while (left := program_processes(site)) and time.monotonic() < deadline:
                time.sleep(0.1)
        failures += [f"after the load: {describe(pid, info)} is left under {host}"
                     for pid, info in left.items()]

        url = site.url(site.program_path + "/after/load")
        failures += [f"after the load: {p}" for p in program_response_problems(curl(url), "GET")]
        # Stopped first, so that the logs are complete.
        try:
            log_problems = site.stop_and_check_logs()
        except Failure as failure:
            failures.append(str(failure))
            log_problems = []
        requests_read = site.host.requests_read() if soak.request_log else None
        for phase, ((label, _, _), result) in enumerate(zip(LOAD_PHASES, results)):
            failures += phase_failures(label, result, soak, requests_read, str(phase))
        if requests_read is not None:
            amiss = responses_logged_amiss(requests_read)
            failures += amiss[:LOG_LINES_SHOWN]
        # A host that keeps its connections to the responder may meet one the responder
        # closed as it restarted, log it, and send the request again on a new one; each
        # request was checked above to have had its response.
        resent = site.host_class.resent_after_restart
        if resent and any(r["restarts"] for r in results):
            kinds = {}
            for line in log_problems:
                if match := resent.search(line):
                    kinds[match[1]] = kinds.get(match[1], 0) + 1
            log_problems = [line for line in log_problems if not resent.search(line)]
            for kind, count in sorted(kinds.items()):
                print(f"info: the host logged {count} times that {kind!r} on a kept "
                      "connection the program closed as it restarted")
        # A lost response is logged once per request; the first few say what happened.
        failures += [f"error log: {line}" for line in log_problems[:LOG_LINES_SHOWN]]
        if len(log_problems) > LOG_LINES_SHOWN:
            failures.append(f"error log: {len(log_problems) - LOG_LINES_SHOWN} more lines")
    if failures:
        raise Failure("\n".join(failures))
    restarts = sum(len(r["restarts"]) for r in results)
    print(f"ok   {sum(r['responses'] for r in results)} responses checked"
          + (f", {restarts} restarts" if restarts else "")
          + ", no process left, error log clean")
