"""unit.system_call_filter: the responder under the system-call filter of deploy/data1.service,
with workers: their start, a worker's replacement, SIGTERM.

The filter is made as systemd makes it from the unit's SystemCallFilter= lines: the system
calls of each named group, as systemd-analyze lists them, allowed, those of a group after ~
taken out again, every other call failing with SystemCallErrorNumber. libseccomp loads it in
the child just before it executes the program, as systemd does. A call of @privileged must
fail under it, or the filter was not in effect.
"""

import ctypes
import errno
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from client import FASTCGI_RESPONSE
from testbed.common import DEPLOY, Failure, need, own_cpus
from testbed.server import process_table, socket_passing

UNIT = DEPLOY / "data1.service"
WORKERS = 3
SECONDS = 10

SCMP_ACT_ALLOW = 0x7fff0000
SCMP_ACT_ERRNO = 0x00050000


def system_call_groups():
    """Each @group of systemd-analyze syscall-filter, with the names and groups it lists."""
    listing = subprocess.run([need("systemd-analyze", "systemd"), "syscall-filter"],
                             capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in listing.splitlines():
        entry = line.strip()
        if line.startswith("@"):
            current = groups.setdefault(entry, [])
        elif current is not None and entry and not entry.startswith("#"):
            current.append(entry)
    return groups


def expand(names, groups):
    calls = set()
    for name in names:
        calls |= expand(groups[name], groups) if name.startswith("@") else {name}
    return calls


def unit_filter():
    """(the system calls allowed, the errno of the others) from the unit's lines."""
    text = UNIT.read_text()
    lines = re.findall(r"^SystemCallFilter=(.*)$", text, re.M)
    number = re.findall(r"^SystemCallErrorNumber=(\w+)$", text, re.M)
    if not lines or lines[0].startswith("~") or len(number) != 1:
        raise Failure(f"{UNIT} has no allow-list SystemCallFilter= with one "
                      "SystemCallErrorNumber=")
    groups = system_call_groups()
    allowed = set()
    for line in lines:
        removed = line.startswith("~")
        calls = expand(line.lstrip("~").split(), groups)
        allowed = allowed - calls if removed else allowed | calls
    return allowed, getattr(errno, number[0])


def filter_loader(allowed, error):
    """A function for the child that loads the filter; the CPUs are chosen first."""
    try:
        seccomp = ctypes.CDLL("libseccomp.so.2")
    except OSError:
        raise Failure("libseccomp.so.2 is missing (Debian package libseccomp2)")
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_init.argtypes = [ctypes.c_uint32]
    seccomp.seccomp_rule_add.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                         ctypes.c_uint]
    seccomp.seccomp_load.argtypes = [ctypes.c_void_p]
    seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    # Resolved here, in the parent; a name this kernel's architecture lacks is skipped.
    numbers = [n for n in (seccomp.seccomp_syscall_resolve_name(c.encode()) for c in allowed)
               if n >= 0]
    cpus = own_cpus(WORKERS, "the filter test's workers")

    def load():
        os.sched_setaffinity(0, cpus)
        context = seccomp.seccomp_init(SCMP_ACT_ERRNO | error)
        for n in numbers:
            seccomp.seccomp_rule_add(context, SCMP_ACT_ALLOW, n, 0)
        if seccomp.seccomp_load(context) != 0:
            os._exit(126)
    return load


def workers_of(pid):
    return sorted(child for child, (ppid, _, _, state, _) in process_table().items()
                  if ppid == pid and state != "Z")


def wait_for(condition, what):
    deadline = time.monotonic() + SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f"{what} after {SECONDS} s")
        time.sleep(0.02)


def request(path):
    env = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/data1", "SERVER_PROTOCOL": "HTTP/1.1",
           "GATEWAY_INTERFACE": "CGI/1.1"}
    answer = subprocess.run([need("cgi-fcgi", "libfcgi-bin"), "-bind", "-connect", path],
                            env=env, capture_output=True, timeout=SECONDS)
    if answer.stdout != FASTCGI_RESPONSE:
        raise Failure(f"under the filter the answer was {answer.stdout!r}")


def filter_test(program):
    allowed, error = unit_filter()
    load = filter_loader(allowed, error)
    privileged = subprocess.run(["/usr/sbin/chroot", "/", "/bin/true"], preexec_fn=load,
                                capture_output=True)
    if privileged.returncode == 0:
        raise Failure("chroot, a call of @privileged, worked under the filter: it was not loaded")
    with tempfile.TemporaryDirectory(prefix="data1-filter-") as folder:
        path = f"{folder}/data1.sock"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            listener.bind(path)
            listener.listen(socket.SOMAXCONN)
            responder = subprocess.Popen(socket_passing(program), stdin=listener,
                                         stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, preexec_fn=load)
            try:
                wait_for(lambda: len(workers_of(responder.pid)) == WORKERS or
                         responder.poll() is not None, f"not {WORKERS} workers")
                if responder.poll() is not None:
                    raise Failure(f"exited with {responder.returncode} under the filter: "
                                  f"{responder.stderr.read().decode(errors='replace')}")
                first = workers_of(responder.pid)
                print(f"ok   {WORKERS} workers under the filter of {UNIT.name}")
                request(path)
                # Past its start, so that its end is not one at its start.
                time.sleep(1.1)
                os.kill(first[0], signal.SIGKILL)
                wait_for(lambda: len(workers_of(responder.pid)) == WORKERS
                         and first[0] not in workers_of(responder.pid), "no worker in its place")
                for _ in range(10):
                    request(path)
                print("ok   a killed worker replaced, requests answered")
                last = workers_of(responder.pid)
                responder.send_signal(signal.SIGTERM)
                status = responder.wait(SECONDS)
                output = responder.stderr.read().decode(errors="replace")
                if status != 0 or output:
                    raise Failure(f"exited with {status} on SIGTERM: {output}")
                if any(Path(f"/proc/{w}").exists() for w in last):
                    raise Failure("workers outlived the program's exit")
                print("ok   SIGTERM: exit 0, every worker gone")
            finally:
                if responder.poll() is None:
                    for w in workers_of(responder.pid):
                        os.kill(w, signal.SIGKILL)
                    responder.kill()
                    responder.wait()
