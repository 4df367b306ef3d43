#!/usr/bin/env python3
"""load.peer_attacks: local peers that try to take the responder down, each against an honest
client, in both of the ways the responder is started.

The responder runs on a Unix socket as spawn-fcgi starts it (the listener as standard input:
one process) and as systemd does (descriptor 3: four workers, the test copy that runs a
worker per CPU on four CPUs), each process with 200 slots (RLIMIT_NOFILE 208), so that the
attacks need a fifth of the connections they would against the 1000 of a process with the
usual descriptor limit. Each attack holds more connections than the slots, opening each
again as soon as the program closes it:

- non_reading: the slots and one more, each sending 300 kept requests and reading nothing;
- refused_lingering: five times the slots, each sending a request for a role the program
  does not take, without FCGI_KEEP_CONN, and keeping its end open;
- connect_close: as many processes as the responder runs, on its CPUs at the scheduler's
  lowest priority, each connecting and closing as fast as the CPU the responder leaves it
  allows;
- half_open: five times the slots, each sending BEGIN_REQUEST and nothing more.

Then the workers under a memory limit: four of them in a cgroup of 8 MiB, as systemd's
MemoryMax= would hold them, against 4200 half-open connections (the slots of four workers
with the usual descriptor limit, and more): none may be killed for memory, and the honest
client keeps its share. Skipped, saying why, where no memory cgroup can be made.

Meanwhile the honest client sends HONEST_RATE requests a second, each on a new connection
opened without waiting, as nginx connects (a full listen queue is its 502), and counts only
the exact reply followed by END_REQUEST within ANSWER_SECONDS. In every SLICE_SECONDS of the
run, at least HONEST_SHARE of its requests must be answered; under connect_close, of those
whose connect the listen queue took, and FLOOD_SHARE of all.

    peer_attacks_test.py --program PATH --workers-program PATH [--only ATTACK]
"""

import argparse
import multiprocessing
import os
import resource
import select
import socket
import struct
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from client import FASTCGI_RESPONSE
from slow_peers_test import REQUEST, record, reply_of
from testbed.common import Failure, own_cpus
from testbed.responder import responder

SLOTS = 200
CPUS = 4
HONEST_RATE = 50  # requests a second
HONEST_SECONDS = 10
SLICE_SECONDS = 5
HONEST_SHARE = 0.95
# Under a flood of connects, at least this share, the rest being refused by a full listen
# queue (see connect_close).
FLOOD_SHARE = 0.5
# nginx's fastcgi_read_timeout is 60 s; a page that waits longer than this for its data
# has failed its reader all the same.
ANSWER_SECONDS = 3
# How long an attack has to take hold before the honest client starts.
HOLD_SECONDS = 4

END_REQUEST = record(3, struct.pack(">IB3x", 0, 0))
KEPT_REQUESTS = b"".join(
    record(1, struct.pack(">HB5x", 1, 1), i) + record(4, b"", i) + record(5, b"", i)
    for i in range(1, 301))
REFUSED = record(1, struct.pack(">HB5x", 2, 0)) + record(4) + record(5)
BEGIN_ONLY = record(1, struct.pack(">HB5x", 1, 0))


# What honest_request gives for a connect that found the listen queue full.
QUEUE_FULL = -1.0


def honest_request(path):
    """(seconds to the whole answer, or None when there was none within ANSWER_SECONDS,
    or QUEUE_FULL when the connect found the listen queue full)."""
    began = time.monotonic()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.setblocking(False)
            try:
                s.connect(path)
            except BlockingIOError:  # nginx's 502 at once
                return began, QUEUE_FULL
            s.settimeout(ANSWER_SECONDS)
            s.sendall(REQUEST)
            data = b""
            while piece := s.recv(65536):
                data += piece
                if time.monotonic() - began > ANSWER_SECONDS:
                    return began, None
    except OSError:
        return began, None
    took = time.monotonic() - began
    exact = reply_of(data) == FASTCGI_RESPONSE and data.endswith(END_REQUEST)
    return began, took if exact and took <= ANSWER_SECONDS else None


def honest_client(path, results):
    with ThreadPoolExecutor(max_workers=HONEST_RATE * ANSWER_SECONDS + 8) as pool:
        futures = []
        start = time.monotonic()
        for i in range(HONEST_RATE * HONEST_SECONDS):
            delay = start + i / HONEST_RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            futures.append(pool.submit(honest_request, path))
        results.put([(began - start, took) for began, took in (f.result() for f in futures)])


def held_connections(path, count, opening, stop, held):
    """count connections, each sending opening once and then nothing, reopened as soon as
    the program closes it, until stop is set."""
    poller = select.epoll()
    sockets = {}
    closed_count = 0

    def open_one():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
            s.send(opening)
        except OSError:  # the listen queue is full, or the program closed it already
            s.close()
            return False
        # No event asked for: a hang-up (the program's close) is always reported.
        poller.register(s.fileno(), 0)
        sockets[s.fileno()] = s
        return True

    while not stop.is_set():
        while len(sockets) < count and open_one():
            pass
        held.value = len(sockets)
        for fd, _ in poller.poll(0.05):
            poller.unregister(fd)
            sockets.pop(fd).close()
            closed_count += 1
    for s in sockets.values():
        s.close()


def connect_close(path, stop, cpus, taken):
    # On the responder's CPUs, and below everything else there: the flood has every cycle
    # the responder leaves, and no more. At the same priority, the share of the queue a
    # healthy responder keeps is the scheduler's to give, and on CPUs that other work shares
    # it fell to half; whereas a responder that stops draining the queue, or drains it
    # slowly, leaves the flood all the CPU it needs to fill it, busy machine or idle.
    os.sched_setaffinity(0, cpus)
    os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
    count = 0
    while not stop.is_set():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
            count += 1
        except OSError:
            pass
        s.close()
    with taken.get_lock():
        taken.value += count


def attacks(slots, flood, cpus):
    return {
        "non_reading": [(held_connections, slots + 1, KEPT_REQUESTS)],
        "refused_lingering": [(held_connections, 5 * slots, REFUSED)],
        "connect_close": [(connect_close, cpus)] * flood,
        "half_open": [(held_connections, 5 * slots, BEGIN_ONLY)],
    }


def run_attack(path, parts, wanted, done=None):
    """The honest client's (start, seconds or None) under the attack's processes; done, if
    given, is called when the honest client is through, before the attack lets go."""
    stop = multiprocessing.Event()
    holds, processes = [], []
    taken = multiprocessing.Value("q", 0)  # connects the queue took from a flood
    for target, *args in parts:
        if target is held_connections:
            holds.append(multiprocessing.Value("i", 0))
            args = [path, *args, stop, holds[-1]]
        else:
            args = [path, stop, *args, taken]
        processes.append(multiprocessing.Process(target=target, args=args, daemon=True))
    for p in processes:
        p.start()
    began = time.monotonic()
    try:
        deadline = time.monotonic() + HOLD_SECONDS
        while time.monotonic() < deadline:
            time.sleep(0.1)
        held = sum(h.value for h in holds)
        results = multiprocessing.Queue()
        honest = multiprocessing.Process(target=honest_client, args=(path, results))
        honest.start()
        outcome = results.get(timeout=HONEST_SECONDS + ANSWER_SECONDS + 30)
        honest.join()
        if done:
            done()
    finally:
        stop.set()
        took = time.monotonic() - began
        for p in processes:
            p.join(10)
            if p.is_alive():
                p.kill()
    if holds:
        print(f"     {held} of {wanted} connections held by the attack when the honest "
              "client began")
    if len(holds) < len(parts):
        print(f"     {taken.value / took:.0f} connects a second of the flood's taken by the "
              "listen queue")
    return outcome


def slices(outcome, admitted=False):
    """The share answered in each SLICE_SECONDS of the honest client's run; admitted: of the
    requests whose connect found room in the listen queue."""
    shares = []
    for first in range(0, HONEST_SECONDS, SLICE_SECONDS):
        part = [took for began, took in outcome if first <= began < first + SLICE_SECONDS
                and not (admitted and took == QUEUE_FULL)]
        shares.append(sum(t is not None and t >= 0 for t in part) / max(len(part), 1))
    return shares


MEMORY_LIMIT = 8 * 1024 * 1024
MEMORY_CONNECTIONS = 4200
CGROUP_NAME = f"data1-peer-attacks-{os.getpid()}"


def memory_cgroup():
    """A fresh memory cgroup limited to MEMORY_LIMIT: (its folder, the file that counts its
    OOM kills, the field there), or the reason there is none."""
    # cgroup v2, where the root hands the memory controller down; else v1's hierarchy.
    v2 = "/sys/fs/cgroup/cgroup.subtree_control"
    for root, limit, events, usable in (
            ("/sys/fs/cgroup", "memory.max", "memory.events",
             os.path.exists(v2) and "memory" in open(v2).read().split()),
            ("/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.oom_control",
             os.path.exists("/sys/fs/cgroup/memory/memory.limit_in_bytes"))):
        if not usable:
            continue
        folder = os.path.join(root, CGROUP_NAME)
        try:
            os.mkdir(folder)
            with open(os.path.join(folder, limit), "w") as f:
                f.write(str(MEMORY_LIMIT))
        except OSError as e:
            return None, f"cannot make a memory cgroup under {root}: {e}"
        return (folder, os.path.join(folder, events), "oom_kill", os.path.join(folder, limit)), None
    return None, "no memory cgroup controller is mounted"


def oom_kills(events, field):
    for line in open(events):
        name, _, value = line.partition(" ")
        if name == field:
            return int(value)
    return 0


def memory_limit_problems(workers_program, cpus):
    cgroup, missing = memory_cgroup()
    if cgroup is None:
        print(f"skipped: the workers under a memory limit: {missing}")
        return []
    folder, events, field, limit = cgroup
    procs = os.path.join(folder, "cgroup.procs")
    stopped, kills = None, 0

    def through():
        # What the limit is for is the connections held. It is lifted before the 4200 close
        # at once: on a busy machine the kernel frees closed sockets' memory late, and a
        # kill then (seen 1 in 7 runs beside other suites) is the freeing's, counted below
        # and said, not taken for this one's.
        nonlocal kills
        kills = oom_kills(events, field)
        with open(limit, "w") as f:
            f.write("max" if limit.endswith(".max") else "-1")
    try:
        try:
            with responder(workers_program, "socket-passing", cpus=cpus,
                           cgroup=procs) as (path, _):
                outcome = run_attack(path, [(held_connections, MEMORY_CONNECTIONS, BEGIN_ONLY)],
                                     MEMORY_CONNECTIONS, through)
        except Failure as failure:
            stopped = failure
        at_stop = oom_kills(events, field) - kills
    finally:
        os.rmdir(folder)
    if at_stop:
        print(f"note: {at_stop} killed for memory after the attack let go")
    if stopped:
        return [f"under a memory limit: {stopped} ({kills} killed for memory while held)"]
    shares = slices(outcome)
    good = all(s >= HONEST_SHARE for s in shares) and kills == 0
    print(f"{'ok  ' if good else 'FAIL'} {CPUS} workers in {MEMORY_LIMIT >> 20} MiB, "
          f"{MEMORY_CONNECTIONS} half-open connections: {kills} killed for memory; honest "
          "client " + ", ".join(f"{s:.1%}" for s in shares), flush=True)
    return [] if good else [f"under a memory limit: {kills} OOM kills, the honest client "
                            + ", ".join(f"{s:.1%}" for s in shares)]


def peer_attacks_test(program, workers_program, only=None, flood=None):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cpus = own_cpus(CPUS, "load.peer_attacks")
    limits = [(resource.RLIMIT_NOFILE, SLOTS + 8)]
    modes = [("standard-input", program, 1), ("socket-passing", workers_program, CPUS)]
    problems = []
    for mode, binary, processes in modes:
        for name, parts in attacks(SLOTS * processes, flood or processes, cpus).items():
            if only and name != only:
                continue
            wanted = sum(part[1] for part in parts if part[0] is held_connections)
            with responder(binary, mode, cpus=cpus, limits=limits) as (path, _):
                outcome = run_attack(path, parts, wanted)
            shares = slices(outcome)
            answered = sorted(t for _, t in outcome if t is not None and t >= 0)
            median = f"{answered[len(answered) // 2] * 1000:.0f} ms" if answered else "-"
            slowest = f"{answered[-1] * 1000:.0f} ms" if answered else "-"
            full = sum(t == QUEUE_FULL for _, t in outcome) / len(outcome)
            if name == "connect_close":
                # Every connection the queue took is answered, and a responder that
                # stopped draining it, or drained it slowly, would leave the flood the
                # CPU to fill it, and the honest client less than FLOOD_SHARE.
                good = (all(s >= HONEST_SHARE for s in slices(outcome, admitted=True))
                        and all(s >= FLOOD_SHARE for s in shares))
            else:
                good = all(s >= HONEST_SHARE for s in shares)
            print(f"{'ok  ' if good else 'FAIL'} {mode} {name}: honest client "
                  + ", ".join(f"{s:.1%}" for s in shares)
                  + f" of each {SLICE_SECONDS} s ({full:.1%} met a full listen queue); "
                  f"median {median}, slowest {slowest}", flush=True)
            if not good:
                bar = (f"{HONEST_SHARE:.0%} of those the listen queue took and "
                       f"{FLOOD_SHARE:.0%} of all" if name == "connect_close"
                       else f"{HONEST_SHARE:.0%}")
                problems.append(f"{mode} {name}: the honest client got "
                                + ", ".join(f"{s:.1%}" for s in shares)
                                + f" in its {SLICE_SECONDS} s slices, under {bar}")
    if not only or only == "memory_limit":
        problems += memory_limit_problems(workers_program, cpus)
    if problems:
        raise Failure("\n".join(problems))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--workers-program", required=True)
    parser.add_argument("--only", choices=sorted([*attacks(1, 1, [0]), "memory_limit"]))
    parser.add_argument("--flood-processes", type=int,
                        help="the connect_close attack's processes (the responder's by default)")
    args = parser.parse_args()
    try:
        peer_attacks_test(args.program, args.workers_program, args.only, args.flood_processes)
    except Failure as failure:
        print(f"load.peer_attacks: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
