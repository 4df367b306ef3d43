#!/usr/bin/python3
"""Turns the measurements scripts/bench took into its table, bench/RESULTS.md and the chart data.

    report.py WORK RESULTS CHART_DATA

WORK holds what scripts/bench wrote: spawn.tsv and memory.tsv (from bench/spawn), trace.data1
and trace.floor (strace of one run each), http.tsv (requests per second through lighttpd) and
machine.txt. Every figure is a median; ratios are taken round by round against the same round's
figure, then their median.
"""
import collections
import re
import statistics
import sys

work, results_path, chart_path = sys.argv[1:]

# In the order of the table; the keys are the programs' file names in WORK/bin.
PROGRAMS = {
    "floor": "C, main makes one write(2), libc.so.6: the floor",
    "data1": "data1, default build",
    "data1-static": "data1, static PIE (DATA1_STATIC=ON)",
    "limit": "static, no libc: write + exit_group: the limit",
    "sh": "POSIX sh script with printf (/bin/sh)",
    "python3": "Python 3 script",
    "iostream": "C++ program writing through iostream",
}


def name(path):
    return path.rsplit("/", 1)[-1]


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


rounds = collections.defaultdict(dict)  # round -> program -> median micros
spawn = {}
for line in open(f"{work}/spawn.tsv"):
    kind, *fields = line.rstrip("\n").split("\t")
    if kind == "round":
        rounds[int(fields[0])][name(fields[1])] = float(fields[2])
    elif kind == "spawn":
        spawn[name(fields[0])] = (float(fields[1]), int(fields[2]))
memory = {}
for line in open(f"{work}/memory.tsv"):
    _, program, kib, faults = line.split("\t")
    memory[name(program)] = (int(kib), int(faults))


def ratio(program, reference):
    return quartiles([r[program] / r[reference] for r in rounds.values()])


def syscalls(trace):
    """Counts of each system call in an strace log, and the byte counts the writes returned."""
    counts, written = collections.Counter(), []
    for line in open(trace):
        m = re.match(r"(?:\d+ +)?(\w+)\(", line)
        if not m:
            continue
        counts[m.group(1)] += 1
        if m.group(1) == "write":
            written.append(int(line.rsplit("=", 1)[1].split()[0]))
    return counts, written


targets = []


def target(what, value, limit, holds):
    targets.append((what, f"{value:.3f}", limit, "yes" if holds else "**no**"))


out = []
out.append("# data1: what one request costs\n")
out.append("Written by `scripts/bench`; every figure below comes from the one run described here.\n")
out.append("```\n" + open(f"{work}/machine.txt").read().rstrip() + "\n```\n")

out.append("## Per spawn: start to exit, standard output to /dev/null\n")
n_rounds = len(rounds)
spawns = open(f"{work}/spawns").read().strip()
out.append(f"{n_rounds} rounds of {spawns} spawns of each program, the programs' rounds "
           "interleaved, by `bench/spawn.c` (posix_spawn, then wait4) pinned to one CPU. "
           "µs is the median over all spawns; the ratio is the median over rounds of the "
           "program's round median divided by the floor's in the same round, with the "
           "25th–75th percentile of those per-round ratios beside it.\n")
out.append("| program | µs per spawn | ratio to floor | (25th–75th) | minor faults |")
out.append("|---|---:|---:|---:|---:|")
chart = []
for program, label in PROGRAMS.items():
    micros, faults = spawn[program]
    low, mid, high = ratio(program, "floor")
    out.append(f"| {label} | {micros:.0f} | {mid:.3f} | {low:.3f}–{high:.3f} | {faults} |")
    chart.append(f'"{program}" {mid:.4f}')
out.append("")
open(chart_path, "w").write("\n".join(chart) + "\n")

default_time = ratio("data1", "floor")[1]
static_time = ratio("data1-static", "data1")[1]
target("default build, time, to the floor", default_time, "≤ 1.05", default_time <= 1.05)
target("static build, time, to the default build", static_time, "≤ 0.9", static_time <= 0.9)
for other in ("sh", "python3", "iostream"):
    slower = min(ratio(other, "data1")[1], ratio(other, "data1-static")[1])
    target(f"{other}, time, to the slower data1 build (well ahead: ≥ 1.5)", slower, "≥ 1.5",
           slower >= 1.5)

out.append("## Memory: peak resident set and page faults of one run\n")
out.append("Mean over the spawns of a separate pass that forks and execs each program, the "
           "programs interleaved, so that the peak resident set is the program's own (a spawn that shares the parent's "
           "memory until exec reports the parent's size); wait4's rusage. The peak resident "
           "set counts the pages of libc and the executable that the run mapped, shared with "
           "every other process or not. A figure can be no lower than what the forked child held "
           "before exec, so the no-libc program's peak shows that bound rather than its own. A run's "
           "peak is bimodal (address randomization decides which pages of libc the kernel maps "
           "around each fault), so a median would land on either mode from one run to the "
           "next; the mean is steady.\n")
out.append("| program | peak RSS KiB | ratio to floor | minor faults |")
out.append("|---|---:|---:|---:|")
for program, label in PROGRAMS.items():
    kib, faults = memory[program]
    out.append(f"| {label} | {kib} | {kib / memory['floor'][0]:.3f} | {faults} |")
out.append("")
rss = memory["data1"][0] / memory["floor"][0]
target("default build, peak RSS, to the floor", rss, "≤ 1.05", rss <= 1.05)

out.append("## System calls of one run (strace -f)\n")
data1_calls, data1_written = syscalls(f"{work}/trace.data1")
floor_calls, floor_written = syscalls(f"{work}/trace.floor")
out.append("| system call | data1 | floor |")
out.append("|---|---:|---:|")
for call in sorted(set(data1_calls) | set(floor_calls)):
    out.append(f"| {call} | {data1_calls[call]} | {floor_calls[call]} |")
out.append(f"| **total** | {sum(data1_calls.values())} | {sum(floor_calls.values())} |")
out.append("")
one_write = data1_written == [77]
out.append(f"data1's writes returned {data1_written} bytes: "
           + ("exactly one write, of 77 bytes.\n" if one_write else "**not one write of 77 bytes**.\n"))

out.append("## Through lighttpd on 127.0.0.1\n")
http = [line.rstrip("\n").split("\t") for line in open(f"{work}/http.tsv")]
out.append(open(f"{work}/http-setup").read().strip() + "\n")
by_url = collections.defaultdict(list)
for label, rps in http:
    by_url[label].append(float(rps))
static_rps = statistics.median(by_url["static file"])
out.append("| served | requests/s (median) | each run | ratio to the static file |")
out.append("|---|---:|---:|---:|")
for label, values in by_url.items():
    rps = statistics.median(values)
    runs = ", ".join(f"{v:.0f}" for v in values)
    out.append(f"| {label} | {rps:.0f} | {runs} | {rps / static_rps:.3f} |")
out.append("")
cgi_ratio = statistics.median(by_url["data1 (CGI)"]) / statistics.median(by_url["no-libc limit (CGI)"])
out.append(f"data1 as a CGI program serves {cgi_ratio:.3f} times the requests per second of the "
           "no-libc program installed the same way.\n")

out.append("## Targets\n")
out.append("| target | measured | wanted | holds |")
out.append("|---|---:|---:|---|")
for row in targets:
    out.append("| " + " | ".join(row) + " |")
out.append(f"| data1 makes one write, of 77 bytes | {data1_written} | [77] | "
           + ("yes" if one_write else "**no**") + " |")
out.append("")

text = "\n".join(out)
open(results_path, "w").write(text)
print(text)
