#!/usr/bin/python3
"""Turns the measurements scripts/bench took into its tables, bench/RESULTS.md and the chart data.

    report.py WORK RESULTS CHART_DATA RATES_DATA

WORK holds what scripts/bench wrote: spawn.tsv and memory.tsv (from bench/spawn), sizes.tsv,
trace.PROGRAM (strace of one run of each compiled program), http.tsv (requests per second
through the hosts, from bench/load.py), memory-run.tsv (from bench/responder_memory.py),
http-setup, memory-setup and machine.txt. CHART_DATA is the spawn chart's data, RATES_DATA
the requests-per-second chart's. Ratios are taken round by round
against the same round's figure of the reference, then their median.
"""
import collections
import os
import re
import statistics
import sys
from pathlib import Path

import peers_report
from load import ships_kept_connections

work, results_path, chart_path, rates_path, peers_chart_path = sys.argv[1:]
# Which of nginx's two FastCGI rows is its deploy file as shipped; the other is the one change
# to it that gives the other kind of connection to the responder (bench/load.py).
KEPT_SHIPPED = ships_kept_connections()

# In the order of the tables; the keys are the programs' file names in WORK/bin. Each has the
# label of the tables and the shorter one of the chart.
PROGRAMS = {
    "floor": ("C, main makes one write(2), libc.so.6: the floor", "the floor"),
    "data1": ("data1, default build", "data1"),
    "data1-static": ("data1, static build (DATA1_STATIC=ON: musl, static PIE)",
                     "data1 static (musl)"),
    "data1-static-glibc": ("reference: data1's release build as a static PIE with glibc's libc.a",
                           "data1 on glibc's libc.a (reference)"),
    "limit": ("static, no libc: write + exit_group: the limit", "the limit"),
    "sh": ("POSIX sh script with printf (/bin/sh)", "sh"),
    "python3": ("Python 3 script", "python3"),
    "iostream": ("C++ program writing through iostream", "iostream"),
}
BUILDS = ("data1", "data1-static", "data1-static-glibc")
COMPILED = ("floor",) + BUILDS + ("limit",)
ALTERNATIVES = ("sh", "python3", "iostream")
FASTCGI_HOSTS = {
    "nginx-fastcgi": "nginx (FastCGI)",
    "apache2-fastcgi": "Apache (mpm_event, mod_proxy_fcgi)",
    "lighttpd-fastcgi": "lighttpd (mod_fastcgi)",
    "caddy": "Caddy (reverse_proxy, FastCGI transport)",
}
FASTCGI_SERVED = {
    "data1": "data1's responder, the deploy file",
    "data1-keep-conn": "data1's responder, kept connections (fastcgi_keep_conn on, upstream "
                       "keepalive)" + (": the deploy file" if KEPT_SHIPPED else ""),
    "return-200": "nginx's own return 200: the ceiling",
    "static-file": "the 28-byte body as a static file: the ceiling",
}
CEILINGS = ("return-200", "static-file")
SIDES = ("responder", "server", "wrk")
HOSTS = {
    "lighttpd": "lighttpd (mod_cgi)",
    "apache2": "Apache (mpm_event, mod_cgid)",
    "nginx": "nginx with fcgiwrap",
}
SERVED = {
    "floor": "the floor: one write(2), libc.so.6",
    "data1": "data1, default build",
    "data1-static": "data1, static build (musl)",
    "limit": "the no-libc limit",
    "static-file": "the 28-byte body as a static file",
}


def name(path):
    return path.rsplit("/", 1)[-1]


def lines(file):
    return [line.rstrip("\n").split("\t") for line in open(f"{work}/{file}")]


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else values * 3
    return q[0], statistics.median(values), q[-1]


rounds = collections.defaultdict(dict)  # round -> program -> median µs
spawn = {}
for kind, *fields in lines("spawn.tsv"):
    if kind == "round":
        rounds[int(fields[0])][name(fields[1])] = float(fields[2])
    elif kind == "spawn":
        spawn[name(fields[0])] = (float(fields[1]), int(fields[2]))
memory = {name(program): (int(kib), int(faults)) for _, program, kib, faults in lines("memory.tsv")}
sizes = {program: (int(size), int(stripped)) for program, size, stripped in lines("sizes.tsv")}
# (host, what) -> round -> requests per second; and for the FastCGI rows, the CPU seconds per
# request and CPUs busy of the responder, the server and wrk.
http = collections.defaultdict(dict)
cpu = collections.defaultdict(dict)
for host, what, r, rps, responses, wall, *used in lines("http.tsv"):
    http[host, what][int(r)] = float(rps)
    if "-" not in used:
        cpu[host, what][int(r)] = [(float(u) / int(responses), float(u) / float(wall))
                                   for u in used]


def ratio(program, reference):
    return quartiles([r[program] / r[reference] for r in rounds.values()])


def spread(low, mid, high):
    return f"{mid:.3f} ({low:.3f}–{high:.3f})"


def syscalls(program):
    """Counts of each system call in an strace log, and the byte counts its writes returned."""
    counts, written = collections.Counter(), []
    for line in open(f"{work}/trace.{program}"):
        m = re.match(r"(?:\d+ +)?(\w+)\(", line)
        if not m:
            continue
        counts[m.group(1)] += 1
        if m.group(1) in ("write", "writev"):
            written.append(int(line.rsplit("=", 1)[1].split()[0]))
    return counts, written


targets = []


def target(what, value, wanted, holds):
    targets.append(f"| {what} | {value} | {wanted} | {'yes' if holds else '**no**'} |")


out = ["# data1: what one request costs\n",
       "Written by `scripts/bench`; every figure below comes from the one run described "
       "here, but for the comparison with php-fpm and Go, the worker counts and the "
       "length, which `BENCH_ONLY=fastcgi`, `workers` and `length` run alone: each of their "
       "sections names its own run. What the runs found is in docs/benchmark.md.\n",
       "```\n" + open(f"{work}/machine.txt").read().rstrip() + "\n```\n"]

out.append("## Per spawn: start to exit, standard output to /dev/null\n")
spawns = open(f"{work}/spawns").read().strip()
out.append(f"{len(rounds)} rounds of {spawns} spawns of each program, the programs' rounds "
           "interleaved, by `bench/spawn.c` (posix_spawn, then wait4) pinned to one CPU. "
           "µs and minor faults are the medians over all spawns; a ratio is the median over "
           "rounds of the program's round median divided by the reference's in the same "
           "round, with the 25th–75th percentile of those per-round ratios in brackets.\n")
out.append("![Time per spawn of each program, as a ratio to the libc floor; the figures are "
           "the table's \"to the floor\" column](spawn-ratios.png)\n")
out.append("| program | µs per spawn | to the floor | to the limit | minor faults |")
out.append("|---|---:|---:|---:|---:|")
chart = []
for program, (label, short) in PROGRAMS.items():
    micros, faults = spawn[program]
    to_floor = ratio(program, "floor")
    out.append(f"| {label} | {micros:.0f} | {spread(*to_floor)} | "
               f"{spread(*ratio(program, 'limit'))} | {faults} |")
    colour = 0x4878A8 if program in ("data1", "data1-static") else 0xA0A0A0
    chart.append(f'"{short}" {to_floor[1]:.4f} {colour}')
out.append("")
open(chart_path, "w").write("\n".join(chart) + "\n")

out.append("What an operator might write instead, per spawn, as a ratio to each data1 build "
           "(the same rounds):\n")
out.append("| program | to data1, default build | to data1, static build (musl) |")
out.append("|---|---:|---:|")
for program in ALTERNATIVES:
    out.append(f"| {PROGRAMS[program][0]} | {ratio(program, 'data1')[1]:.3f} | "
               f"{ratio(program, 'data1-static')[1]:.3f} |")
out.append("")

default_time = ratio("data1", "floor")[1]
static_time = ratio("data1-static", "limit")[1]
target("default build, time per spawn, to the floor", f"{default_time:.3f}", "≤ 1.05",
       default_time <= 1.05)
target("static build (musl), time per spawn, to the limit", f"{static_time:.3f}", "≤ 1.3",
       static_time <= 1.3)

out.append("## Memory: peak resident set and page faults of one run\n")
out.append("Information, not a target: a dynamically linked program's peak resident set is "
           "mostly the pages of libc.so.6 that its run mapped, and those are shared by every "
           "process on the machine that uses libc; what a run costs shows in its time above.\n")
out.append("Mean over the spawns of a separate pass that forks and execs each program, the "
           "programs interleaved, so that the peak resident set is the program's own (a spawn "
           "that shares the parent's memory until exec reports the parent's size); wait4's "
           "rusage. A figure can be no lower than what the forked child held before exec, so "
           "a peak as low as the no-libc program's shows that bound rather than the "
           "program's own. A run's peak is "
           "bimodal (address randomization decides which pages of libc the kernel maps around "
           "each fault), so a median would land on either mode from one run to the next; the "
           "mean is steady.\n")
out.append("| program | peak RSS KiB | to the floor | minor faults |")
out.append("|---|---:|---:|---:|")
for program, (label, _) in PROGRAMS.items():
    kib, faults = memory[program]
    out.append(f"| {label} | {kib} | {kib / memory['floor'][0]:.3f} | {faults} |")
out.append("")

out.append("## Size and system calls\n")
out.append("Size of the executable as built and stripped (`strip`); system calls of one run "
           "under `strace -f`, and the bytes each call that wrote returned.\n")
traces = {program: syscalls(program) for program in COMPILED}
out.append("| program | bytes | stripped | system calls | writes |")
out.append("|---|---:|---:|---:|---|")
for program in COMPILED:
    size, stripped = sizes[program]
    counts, written = traces[program]
    out.append(f"| {PROGRAMS[program][0]} | {size} | {stripped} ({stripped / 1024:.1f} KiB) | "
               f"{sum(counts.values())} | {written} |")
out.append("")
out.append("| system call | " + " | ".join(PROGRAMS[p][1] for p in COMPILED) + " |")
out.append("|---|" + "---:|" * len(COMPILED))
for call in sorted(set().union(*(counts for counts, _ in traces.values()))):
    out.append(f"| {call} | " + " | ".join(str(traces[p][0][call]) for p in COMPILED) + " |")
out.append("")
static_size = sizes["data1-static"][1]
target("static build (musl), stripped size", f"{static_size} bytes", "≤ 65536 bytes (64 KiB)",
       static_size <= 65536)

out.append("## Through the hosts on 127.0.0.1\n")
out.append(open(f"{work}/http-setup").read().strip() + " Each program is installed under "
           "each host as data1 is, from the same deploy/ file, one site per host and program; "
           "the rounds are interleaved, and every response is checked (status 200, the 28-byte "
           "body, the content type). A ratio is the median over rounds of the rate divided by "
           "the no-libc limit's rate (or the floor's) through the same host in the same round. "
           "The floor shows what any program linked with libc.so.6 gets through the host.\n")
out.append("How each host runs a program: lighttpd forks it from its own event loop and "
           "goes on serving other connections; Apache's mod_cgid has its own daemon fork "
           "it and talks to it over one Unix socket; fcgiwrap runs a fixed number of children "
           "(`-c` in tests/hosts/testbed/hosts.py), each of which waits for its program to "
           "exit before it takes the next request, so there a program's whole run is on the "
           "path of every request.\n")
out.append("| host | served | requests/s (median) | lowest–highest round | to the floor "
           "| to the limit |")
out.append("|---|---|---:|---:|---:|---:|")
for host, host_label in HOSTS.items():
    limit, floor = http[host, "limit"], http[host, "floor"]
    for what, label in SERVED.items():
        if (host, what) not in http:
            continue
        rates = http[host, what]
        to_limit = statistics.median(rates[r] / limit[r] for r in rates)
        to_floor = statistics.median(rates[r] / floor[r] for r in rates)
        out.append(f"| {host_label} | {label} | {statistics.median(rates.values()):.0f} | "
                   f"{min(rates.values()):.0f}–{max(rates.values()):.0f} | {to_floor:.3f} | "
                   f"{to_limit:.3f} |")
        if what in ("data1", "data1-static"):
            target(f"{PROGRAMS[what][1]}, requests/s through {host}, to the limit",
                   f"{to_limit:.3f}", "≥ 0.95", to_limit >= 0.95)
out.append("")

out.append("## FastCGI through the hosts on 127.0.0.1\n")
out.append("data1's release build as one long-lived FastCGI process, in the same rounds as "
           "the CGI rows above, with the same wrk and the same check of every response. "
           "Through nginx, Apache and Caddy the responder listens on a Unix socket the site "
           "hands it, as data1.socket does; lighttpd starts it itself (mod_fastcgi's "
           "bin-path). nginx (one worker here; the next section has Debian's worker count) has "
           "two rows: a new connection to the responder per request, and kept connections "
           "(`fastcgi_keep_conn on` and an upstream with a keepalive), one of them the deploy "
           "file as shipped, the other the one change to it that gives the other kind. The "
           "ceiling is what "
           "the same server answers with no program at all: nginx's `return 200` with the "
           "28-byte body and the content type, a static file for the others. A ratio is the "
           "median over rounds of the rate divided by the ceiling's, or by nginx with "
           "fcgiwrap running the CGI build, in the same round (Caddy runs no CGI program, so "
           "that is its only comparison with CGI).\n")
out.append("| host | served | requests/s (median) | lowest–highest round | to the ceiling | "
           "to nginx + fcgiwrap, CGI build |")
out.append("|---|---|---:|---:|---:|---:|")
fcgiwrap = http["nginx", "data1"]


def round_ratio(rates, reference):
    return statistics.median(rates[r] / reference[r] for r in rates)


def served_label(host, what, label):
    """nginx's "data1" row is the new connection per request, the deploy file or not."""
    if host == "nginx-fastcgi" and what == "data1":
        return ("data1's responder, a new connection per request"
                + ("" if KEPT_SHIPPED else ": the deploy file"))
    return label


fastcgi_ratio = {}
for host, host_label in FASTCGI_HOSTS.items():
    ceiling = next(http[host, c] for c in CEILINGS if (host, c) in http)
    for what, label in FASTCGI_SERVED.items():
        if (host, what) not in http:
            continue
        rates = http[host, what]
        fastcgi_ratio[host, what] = (round_ratio(rates, ceiling), round_ratio(rates, fcgiwrap))
        label = served_label(host, what, label)
        out.append(f"| {host_label} | {label} | {statistics.median(rates.values()):.0f} | "
                   f"{min(rates.values()):.0f}–{max(rates.values()):.0f} | "
                   f"{fastcgi_ratio[host, what][0]:.3f} | {fastcgi_ratio[host, what][1]:.1f} |")
out.append("")

# Per host, data1 as a CGI program, as a FastCGI responder (with nginx's kept connections
# beside it) and the server's own answer; "-" where a host has no such row.
CHART_HOSTS = (("lighttpd", "lighttpd-fastcgi", "lighttpd"),
               ("apache2", "apache2-fastcgi", "Apache"),
               ("nginx", "nginx-fastcgi", "nginx"), (None, "caddy", "Caddy"))


def median_rate(key):
    return f"{statistics.median(http[key].values()):.0f}" if key in http else "-"


out.append("![Requests per second through each host: data1's default build as a CGI "
           "program, its FastCGI responder and the server's own answer; the figures are the "
           "table below](host-rates.png)\n")
out.append("The chart's figures, requests per second (medians over rounds; the CGI column is "
           "data1's default build, the release preset; nginx runs it through fcgiwrap):\n")
out.append("| host | data1 as a CGI program | FastCGI responder, the deploy file | "
           "FastCGI responder, the other kind of connection | the server's own answer |")
out.append("|---|---:|---:|---:|---:|")
with open(rates_path, "w") as chart_rates:
    for cgi_host, fastcgi_host, label in CHART_HOSTS:
        ceiling = next(c for c in CEILINGS if (fastcgi_host, c) in http)
        shipped, other = ("data1-keep-conn", "data1") if KEPT_SHIPPED and \
            fastcgi_host == "nginx-fastcgi" else ("data1", "data1-keep-conn")
        figures = [median_rate((cgi_host, "data1")), median_rate((fastcgi_host, shipped)),
                   median_rate((fastcgi_host, other)), median_rate((fastcgi_host, ceiling))]
        chart_rates.write(f'"{label}" ' + " ".join(figures) + "\n")
        out.append(f"| {label} | " + " | ".join(figures) + " |")
out.append("")

out.append("Where the time goes: CPU time (user and system, from /proc/PID/stat before and "
           "after each wrk run) of the responder, of the server's own processes and of wrk, "
           "per response and as CPUs kept busy over the run; medians over rounds. A side "
           "near a whole number of CPUs that it cannot spread further (one nginx worker, "
           "one responder process, wrk's two threads) is what holds the rate back.\n")
out.append("| host | served | " + " | ".join(f"{s} µs/request" for s in SIDES) + " | "
           + " | ".join(f"{s} CPUs" for s in SIDES) + " |")
out.append("|---|---|" + "---:|" * 2 * len(SIDES))
busy, per_request = {}, {}
for host, host_label in FASTCGI_HOSTS.items():
    for what, label in FASTCGI_SERVED.items():
        if (host, what) not in cpu:
            continue
        per_round = cpu[host, what].values()
        per_request[host, what] = [statistics.median(r[i][0] for r in per_round)
                                   for i in range(len(SIDES))]
        busy[host, what] = [statistics.median(r[i][1] for r in per_round)
                            for i in range(len(SIDES))]
        out.append(f"| {FASTCGI_HOSTS[host]} | {served_label(host, what, label)} | "
                   + " | ".join(f"{u * 1e6:.1f}" for u in per_request[host, what]) + " | "
                   + " | ".join(f"{b:.2f}" for b in busy[host, what]) + " |")
out.append("")
# What each side can keep busy at most through nginx: the responder a worker per CPU this run
# had (bench/load.py sets no affinity), nginx one worker (tests/hosts/testbed/hosts.py sets no
# worker_processes), wrk its two threads.
NGINX_SIDES = (("the responder's workers", len(os.sched_getaffinity(0))),
               ("nginx's one worker", 1), ("wrk's two threads", 2))


def why(row, ceiling=None):
    """The measured reason an nginx rate target missed: each side's CPU per request and how
    busy it kept its CPUs, the side nearest its limit, and the most nginx's one worker could
    serve at its CPU per request; against a ceiling, what that alone leaves of it."""
    used, kept = per_request[row], busy[row]
    parts = [", ".join(f"{name} {u * 1e6:.1f} µs/request and {b:.2f} CPUs"
                       for (name, _), u, b in zip(NGINX_SIDES, used, kept))]
    nearest = max(range(len(NGINX_SIDES)), key=lambda i: kept[i] / NGINX_SIDES[i][1])
    parts.append(f"the side nearest its limit was {NGINX_SIDES[nearest][0]}, at "
                 f"{kept[nearest]:.2f} of {NGINX_SIDES[nearest][1]} CPU")
    cap = f"at {used[1] * 1e6:.1f} µs per request nginx's worker can serve at most " \
          f"{1 / used[1]:.0f} requests/s"
    if ceiling:
        own = per_request[ceiling][1]
        # This row's rate is at most 1/used; the ceiling's was busy/own.
        cap += (f"; it spent {own * 1e6:.1f} µs per request on its own return 200, with "
                f"{busy[ceiling][1]:.2f} CPUs busy there, so even with the worker busy all the "
                f"time nginx's own work leaves this row at most "
                f"{own / used[1] / busy[ceiling][1]:.3f} of the ceiling as measured")
    parts.append(cap)
    return "; ".join(parts)


misses = []


def fastcgi_target(what, value, wanted, holds, reason):
    target(what, value, wanted, holds)
    if not holds:
        misses.append(f"- {what}: {value}, wanted {wanted}. Measured: {reason}.")


deployed = fastcgi_ratio["nginx-fastcgi", "data1"]
kept = fastcgi_ratio["nginx-fastcgi", "data1-keep-conn"]
fastcgi_target("data1's responder through nginx, a new connection per request, requests/s, "
               "to nginx + fcgiwrap "
               "running the CGI build", f"{deployed[1]:.1f}", "≥ 10", deployed[1] >= 10,
               why(("nginx-fastcgi", "data1")))
fastcgi_target("data1's responder through nginx, kept connections, to nginx's return 200",
               f"{kept[0]:.3f}", "≥ 0.5", kept[0] >= 0.5,
               why(("nginx-fastcgi", "data1-keep-conn"), ("nginx-fastcgi", "return-200")))
fastcgi_target("data1's responder through nginx, a new connection per request, to "
               "nginx's return 200", f"{deployed[0]:.3f}", "≥ 0.3", deployed[0] >= 0.3,
               why(("nginx-fastcgi", "data1"), ("nginx-fastcgi", "return-200")))

out.append("## The responder's memory over a long run\n")
stages = {stage: (int(n), int(rss), int(hwm), int(fds), int(processes))
          for stage, n, rss, hwm, fds, processes in lines("memory-run.tsv")}
out.append(open(f"{work}/memory-setup").read().strip() + " VmRSS and VmHWM (the peak "
           "resident set since the process started) from /proc/PID/status, the open "
           "descriptors from /proc/PID/fd, each the largest of any one of the responder's "
           "processes (the supervisor and a worker per CPU); the same processes throughout.\n")
out.append("| after | responses | processes | VmRSS KiB | VmHWM KiB | descriptors |")
out.append("|---|---:|---:|---:|---:|---:|")
for stage, label in (("start", "start, before any request"), ("first", "the first thousand"),
                     ("last", "the whole run")):
    n, rss, hwm, fds, processes = stages[stage]
    out.append(f"| {label} | {n} | {processes} | {rss} | {hwm} | {fds} |")
out.append("")
growth = stages["last"][2] - stages["first"][1]
fastcgi_target(f"the responder's peak RSS after {stages['last'][0]} responses, above its RSS "
               f"after {stages['first'][0]}, the largest of its processes'",
               f"{growth} KiB", "≤ 64 KiB", growth <= 64,
               f"the largest VmRSS {stages['first'][1]} KiB after {stages['first'][0]}, the "
               f"largest VmHWM {stages['last'][2]} KiB and VmRSS {stages['last'][1]} KiB after "
               f"{stages['last'][0]}, at most {stages['first'][3]} then {stages['last'][3]} "
               "descriptors in one process")

for program in ("data1", "data1-static"):
    written = traces[program][1]
    target(f"{PROGRAMS[program][1]} writes the response in one system call of 77 bytes",
           written, "[77]", written == [77])
out.append("## Targets\n")
out += peers_report.targets_table(targets, misses,
                                  "Where a FastCGI target does not hold, what was measured:")
out.append("The targets of the comparison with php-fpm and Go are in its own section.\n")

text = "\n".join(out)
# The comparison with php-fpm and Go, before the targets; scripts/bench can run it alone,
# and then puts its section in place of the one before.
if Path(f"{work}/peers.tsv").exists():
    text = text.replace("## The responder's memory over a long run\n",
                        peers_report.section(work, peers_chart_path)
                        + "\n## The responder's memory over a long run\n")
# The comparison of worker counts (BENCH_ONLY=workers, bench/workers.py) and the clients
# with and without the length (BENCH_ONLY=length, bench/length.py) are runs of their own,
# their sections written by workers.py --report and length.py --report: a full run keeps them
# as they were.
before = Path(results_path).read_text() if Path(results_path).exists() else ""
for begin, end in (("<!-- workers -->", "<!-- /workers -->"),
                   ("<!-- length -->", "<!-- /length -->")):
    if begin in before and end in before:
        kept = before[before.index(begin):before.index(end) + len(end)]
        text = text.replace("## The responder's memory over a long run\n",
                            kept + "\n\n## The responder's memory over a long run\n")
open(results_path, "w").write(text)
print(text)
