"""The responder alone on a Unix socket, started as its FastCGI servers start it: the
listener as standard input (spawn-fcgi, lighttpd's bin-path: one process), or as systemd's
socket passing hands it over (descriptor 3, LISTEN_PID and LISTEN_FDS: the workers)."""

import contextlib
import os
import resource
import signal
import socket
import subprocess
import tempfile
import time

from testbed.common import Failure
from testbed.server import die_with_parent, socket_passing

MODES = ("standard-input", "socket-passing")
STOP_SECONDS = 10


@contextlib.contextmanager
def responder(program, mode, cpus=None, backlog=socket.SOMAXCONN, limits=(), cgroup=None):
    """Yields (the socket's path, the Popen) while the program runs; cpus, a list of CPU
    numbers, is the affinity it starts with (the workers it runs follow from it); limits,
    (resource, value) pairs set in the child; cgroup, the cgroup.procs file of a cgroup to
    start it in. Stopped with SIGTERM on the way out, and its exit status checked."""
    with tempfile.TemporaryDirectory(prefix="data1-responder-", dir="/tmp") as scratch:
        path = os.path.join(scratch, "data1.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(backlog)
        argv = [program] if mode == "standard-input" else socket_passing(program)

        def prepare():
            die_with_parent()
            if cpus is not None:
                os.sched_setaffinity(0, cpus)
            for kind, value in limits:
                resource.setrlimit(kind, (value, value))
            if cgroup:
                with open(cgroup, "w") as procs:
                    procs.write(str(os.getpid()))

        log = os.path.join(scratch, "stderr")
        with open(log, "wb") as err:
            process = subprocess.Popen(argv, stdin=listener, stdout=subprocess.DEVNULL,
                                       stderr=err, start_new_session=True, preexec_fn=prepare)
        listener.close()
        try:
            time.sleep(0.2)
            if process.poll() is not None:
                raise Failure(f"the responder exited with {process.returncode}: "
                              f"{open(log).read()}")
            yield path, process
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.kill(process.pid, signal.SIGTERM)
            try:
                status = process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise Failure(f"the responder did not stop within {STOP_SECONDS} s of SIGTERM")
            written = open(log).read()
            if status != 0 or written:
                raise Failure(f"the responder exited with status {status} on SIGTERM: {written}")
