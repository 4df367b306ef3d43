#!/usr/bin/python3
"""The FastCGI responder's memory over a long run: its resident set after the first thousand
requests, and its peak after all of them.

    responder_memory.py PROGRAM OUT REQUESTS

PROGRAM (data1's release build) runs as the FastCGI responder behind nginx, from the deploy
file, as a user runs it (its workers under the process that supervises them). wrk sends the
first thousand requests, then the rest, both on 16 connections, so that the first thousand have
already had as many connections open at once as the rest will; every response is checked,
and each part stops at its count (or fails at a bound that catches a hang). In between and at the
end, /proc/PID/status of each of its processes gives VmRSS and VmHWM (the peak resident set
since the process started) and /proc/PID/fd the open descriptors. The processes must be the
same throughout: one that died and was started again would show a fresh one's memory. Writes
"STAGE<TAB>RESPONSES<TAB>VMRSS_KIB<TAB>VMHWM_KIB<TAB>DESCRIPTORS<TAB>PROCESSES" lines to OUT:
the largest VmRSS, VmHWM and descriptor count of any one process, and how many there are.
The largest, not each process's own growth: a worker that accepted none of the first
thousand has not yet touched the pages a request needs.
"""

import os
import sys
from pathlib import Path

# load puts the test bed on the path.
from load import REQUEST_TIMEOUT, check
from testbed import wrk as load_check
from testbed.common import Failure, need
from testbed.server import Site

HOST = "nginx-fastcgi"
FIRST = 1000
THREADS, CONNECTIONS = 2, 16
# A bound that ends a stuck run: a million requests take one to two minutes here, more on a
# busy machine.
RUN_SECONDS = 900


def run_wrk(threads, connections, requests, url):
    """wrk for a fixed count: each thread stops after its share, and SIGINT ends wrk once
    every thread has said so (it would otherwise wait out its whole duration)."""
    # Each thread's share rounded up, so that the run is never short of the count.
    share = -(-requests // threads)
    argv = load_check.command(need("wrk", "wrk"), url, threads, connections, RUN_SECONDS,
                              REQUEST_TIMEOUT, share)
    output, status = load_check.run_shares(argv, threads)
    result = load_check.report(output)
    if status != 0 or result is None:
        raise Failure(f"wrk failed ({status}):\n{output}")
    errors = {k: v for k, v in result["errors"].items() if v}
    if result["mismatches"] or errors or result["responses"] < requests:
        raise Failure(f"{result['responses']} responses of {requests} within {RUN_SECONDS} s, "
                      f"{result['mismatches']} not the program's (the first: "
                      f"{result['first_mismatch']}), wrk's errors {errors}:\n{output}")
    return result["responses"]


def responder(site):
    """The processes running the program's copy, each with when it started."""
    found = {pid: started_at(pid) for pid, info in site.leftovers().items()
             if info[4].startswith(site.scratch + "/") and info[3] != "Z"}
    if not found:
        raise Failure(f"no responder process under {HOST}")
    return found


def started_at(pid):
    raw = Path(f"/proc/{pid}/stat").read_text()
    return int(raw[raw.rindex(")") + 2:].split()[19])


def memory(pid):
    status = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        status[key] = value.split()
    return int(status["VmRSS"][0]), int(status["VmHWM"][0]), len(os.listdir(f"/proc/{pid}/fd"))


def stage(name, done, pids):
    """The stage's line: the largest of each figure over the processes, and their count."""
    figures = [memory(pid) for pid in pids]
    return (name, done, *(max(f[i] for f in figures) for i in range(3)), len(figures))


def main():
    program, out_path, requests = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if requests <= FIRST:
        raise Failure(f"REQUESTS must be more than the first {FIRST}")
    with Site(HOST, program) as site:
        url = site.url(site.program_path)
        check(url, f"data1 through {HOST}")
        pids = responder(site)
        print(f"bench: responder pids {' '.join(map(str, pids))} through {HOST} at {url}",
              flush=True)
        stages = [stage("start", 0, pids)]
        done = run_wrk(THREADS, CONNECTIONS, FIRST, url)
        stages.append(stage("first", done, pids))
        done += run_wrk(THREADS, CONNECTIONS, requests - done, url)
        stages.append(stage("last", done, pids))
        if responder(site) != pids:
            raise Failure(f"the responder processes {sorted(pids)} did not serve the whole "
                          f"run: {sorted(responder(site))} at its end")
        check(url, f"data1 through {HOST}, after the load")
        problems = site.stop_and_check_logs()
        if problems:
            raise Failure(f"{HOST} logged during the run:\n" + "\n".join(problems))
    with open(out_path, "w") as out:
        for line in stages:
            out.write("\t".join(map(str, line)) + "\n")
    for name, done, rss, hwm, fds, processes in stages:
        print(f"bench: after {done} responses ({name}), the largest of {processes} processes: "
              f"VmRSS {rss} KiB, VmHWM {hwm} KiB, {fds} descriptors", flush=True)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"bench: {failure}")
