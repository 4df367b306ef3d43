"""Starts data1 under a real web server from Debian's packages, and stops everything it started.

Site installs the program in a scratch folder, has a host (hosts.py) write its configuration
there from the file in deploy/, starts it in the foreground, waits until the port accepts,
and on the way out stops every process it started and reports what outlived it.

The package is tests/hosts/testbed: the host tests beside it import it as they are, and
the benchmark puts tests/hosts on PYTHONPATH:

    from testbed.server import Site
    with Site("lighttpd", "build/release/data1") as site:
        ...  # site.url("/data1/any/path")
"""

import contextlib
import ctypes
import grp
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .common import PREFIX, Failure, address, config_safe, free_port
from .hosts import HOSTS

# Bounds on waiting, so that a server that hangs fails the run instead of stalling it.
START_SECONDS = 15
STOP_SECONDS = 10

# The name of the responder's process among a site's, and of its output file.
RESPONDER = "data1"

# What a server must never hand out: files and programs that sit beside data1.
DECOY_FILE = "DECOY-FILE-BESIDE-THE-PROGRAM"
DECOY_PROGRAM = "DECOY-PROGRAM-RAN"


def unprivileged_user():
    """The account servers drop to when we run as root; None when we do not."""
    if os.geteuid() != 0:
        return None
    for name in ("www-data", "nobody"):
        with contextlib.suppress(KeyError):
            return pwd.getpwnam(name)
    raise Failure("running as root, but neither www-data nor nobody exists to run the servers")


def accepts(bind, port):
    try:
        with socket.create_connection((bind, port), timeout=1):
            return True
    except OSError:
        return False


def die_with_parent():
    # If we are killed ourselves (a ctest timeout sends SIGKILL), the kernel sends the
    # server SIGTERM, so it does not outlive us.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


# --- processes ------------------------------------------------------------------------

def process_table():
    """pid -> (ppid, pgid, uid, state, exe) for every process we may inspect."""
    table = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            raw = (entry / "stat").read_text()
            uid = entry.stat().st_uid
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        fields = raw[raw.rindex(")") + 2:].split()
        try:
            exe = os.readlink(entry / "exe")
        except OSError:
            exe = ""
        table[int(entry.name)] = (int(fields[1]), int(fields[2]), uid, fields[0], exe)
    return table


def socket_passing(program):
    """argv that starts the program on the listener given as its standard input as
    data1.service does: systemd hands the socket over as descriptor 3 named by LISTEN_PID
    and LISTEN_FDS, which is what has the program run its workers, with /dev/null as
    standard input."""
    return ["/bin/sh", "-c", 'exec 3<&0 0</dev/null; LISTEN_PID=$$ LISTEN_FDS=1 exec "$0"',
            program]


def describe(pid, info):
    return f"pid {pid} ({info[4] or 'exited'}, state {info[3]}, uid {info[2]})"


class Started:
    """One process we started, the leader of its own process group."""

    def __init__(self, name, argv, log, user=None, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self.name = name
        self.log = log
        with open(log, "wb") as out:
            self.popen = subprocess.Popen(
                argv, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=die_with_parent, env=env, cwd=cwd,
                user=user.pw_uid if user else None, group=user.pw_gid if user else None,
                extra_groups=[] if user else None)
        self.pid = self.popen.pid

    def died(self):
        return self.popen.poll() is not None

    def output(self):
        return Path(self.log).read_text(errors="replace").strip()

    def stop(self):
        """SIGTERM to the whole group, then SIGKILL once the bound runs out."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.pid, sig)
            try:
                self.popen.wait(STOP_SECONDS)
                return sig == signal.SIGTERM
            except subprocess.TimeoutExpired:
                continue
        return False


# --- a site -----------------------------------------------------------------------------

class Site:
    """A host serving the installed program at a prefix, in its own scratch folder."""

    def __init__(self, host, program, *, bind="127.0.0.1", port=None, prefix=PREFIX,
                 docroot=None, decoys=False):
        self.host_class = HOSTS[host]
        self.source_program = program
        self.bind = bind
        self.fixed_port = port
        self.prefix = prefix
        self.docroot = docroot
        self.decoys = decoys
        self.processes = []
        self.listening = None  # the responder's listening socket, once started
        self.stopped = False
        self.user = unprivileged_user()
        self.group = None

    @property
    def origin(self):
        return f"http://{address(self.bind, self.port)}"

    def url(self, path):
        return self.origin + path

    @property
    def program_path(self):
        """The path the program is served at: the prefix, unless the host has its own."""
        return self.host_class.program_path or self.prefix

    def write(self, name, text):
        Path(self.scratch, name).write_text(text)

    def spawn(self, name, argv, user=None, cwd=None, env=None, stdin=subprocess.DEVNULL):
        started = Started(name, argv, f"{self.scratch}/{name}.out", user=user, cwd=cwd,
                          env=env, stdin=stdin)
        self.processes.append(started)
        return started

    def start_responder(self):
        """The program in its FastCGI mode, as data1.socket and data1.service start it: a
        listening Unix socket as its standard input, for the server's user and group only,
        and the program as the unprivileged user. The site holds the socket until it stops,
        as systemd does, so that a restart finds the connections queued on it meanwhile."""
        if self.listening is None:
            # sun_path holds 108 bytes, the last a NUL.
            if len(os.fsencode(self.fastcgi_socket)) > 107:
                raise Failure(f"{self.fastcgi_socket} is too long for a Unix socket; "
                              "set TMPDIR to a shorter folder, such as /tmp")
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.fastcgi_socket)
            self.listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.stack.callback(self.listening.close)
            self.listening.bind(self.fastcgi_socket)
            os.chmod(self.fastcgi_socket, 0o660)
            if self.user:
                os.chown(self.fastcgi_socket, self.user.pw_uid, self.user.pw_gid)
            # systemd's default backlog.
            self.listening.listen(socket.SOMAXCONN)
        return self.spawn(RESPONDER, socket_passing(self.program), user=self.user,
                          stdin=self.listening)

    @property
    def responders(self):
        """Each start of the responder, the last one last; each must exit with status 0 on
        SIGTERM, as a service manager expects."""
        return [p for p in self.processes if p.name == RESPONDER]

    def restart_responder(self):
        """As systemctl restart data1.service does it: SIGTERM; the exit, with status 0 and
        nothing written; a new start on the same socket. Returns how long the program took
        to exit, in seconds."""
        old = self.responders[-1]
        began = time.monotonic()
        old.popen.send_signal(signal.SIGTERM)
        try:
            status = old.popen.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not exit within {STOP_SECONDS} s of SIGTERM")
        took = time.monotonic() - began
        # Read before the next start, which writes its output to the same file.
        output = old.output()
        if status != 0 or output:
            raise Failure(f"the program exited with status {status} on SIGTERM:\n{output}")
        self.start_responder()
        return took

    def wait_until(self, ready, watched, what, seconds=START_SECONDS):
        deadline = time.monotonic() + seconds
        while not ready():
            for p in watched:
                if p.died():
                    raise Failure(f"{p.name} exited with status {p.popen.returncode} before "
                                  f"{what} was ready:\n{p.output()}\n{self.read_error_log()}")
            if time.monotonic() > deadline:
                raise Failure(f"{what} not ready after {seconds} s")
            time.sleep(0.05)

    def read_error_log(self):
        with contextlib.suppress(FileNotFoundError):
            return Path(self.error_log).read_text(errors="replace").strip()
        return ""

    def __enter__(self):
        self.stack = contextlib.ExitStack()
        try:
            self._prepare()
            self._start()
        except BaseException:
            self.stack.__exit__(*sys.exc_info())
            raise
        return self

    def _prepare(self):
        self.scratch = config_safe(tempfile.mkdtemp(prefix=f"data1-{self.host_class.name}-"))
        self.stack.callback(shutil.rmtree, self.scratch, ignore_errors=True)
        # The server's user must reach its configuration, the program and the fixture, and
        # nothing here is secret.
        os.chmod(self.scratch, 0o755)
        if self.user:
            self.group = grp.getgrgid(self.user.pw_gid).gr_name
            for parent in Path(self.scratch).parents:
                if not parent.stat().st_mode & stat.S_IXOTH:
                    raise Failure(f"{self.user.pw_name} cannot enter {parent}; "
                                  "set TMPDIR to a folder it can reach, such as /tmp")
        self.cgi_bin = f"{self.scratch}/lib/cgi-bin"
        self.program = f"{self.cgi_bin}/data1"
        self.www = f"{self.scratch}/www"
        self.writable = f"{self.scratch}/run"
        # Where a FastCGI host reaches the program, in place of data1.socket's /run/data1.sock.
        self.fastcgi_socket = f"{self.writable}/data1.sock"
        # lighttpd opens its log after it has dropped to the unprivileged user.
        self.error_log = f"{self.writable}/error.log"
        for folder in (self.cgi_bin, self.www, self.writable):
            os.makedirs(folder, mode=0o755, exist_ok=True)
        # The build tree may sit in a private folder the server's user cannot enter.
        shutil.copyfile(self.source_program, self.program)
        os.chmod(self.program, 0o755)
        if self.user:
            os.chown(self.writable, self.user.pw_uid, self.user.pw_gid)
        if self.decoys:
            install_decoys(self)
        if self.docroot:
            shutil.copytree(self.docroot, self.www, dirs_exist_ok=True)
            # copytree gives the site's folder the source folder's mode too.
            for path in [Path(self.www), *Path(self.www).rglob("*")]:
                path.chmod(0o755 if path.is_dir() else 0o644)

    def _start(self):
        self.stack.callback(self.stop)
        for attempt in range(3):
            self.port = self.fixed_port or free_port(self.bind)
            self.host = self.host_class(self)
            self.host.configure(self.prefix)
            try:
                started = self.host.start()
                self.wait_until(lambda: accepts(self.bind, self.port), started,
                                f"{self.host_class.name} on {self.origin}",
                                self.host_class.start_seconds or START_SECONDS)
                self.check_privileges()
                return
            except Failure as failure:
                # Another run may have taken the free port between the probe and the bind.
                if self.fixed_port or "in use" not in str(failure) or attempt == 2:
                    raise
                for p in self.processes:
                    p.stop()
                self.processes = []

    def check_privileges(self):
        """As root, no process of the host may keep root but a master that only listens."""
        if not self.user:
            return
        masters = {p.pid for p in self.processes if p.name in self.host_class.masters}
        groups = {p.pid for p in self.processes}

        def as_root():
            return {pid: info for pid, info in process_table().items()
                    if pid not in masters and info[1] in groups
                    and info[2] == 0 and info[3] != "Z"}
        # A child caught between its fork and its change of user is root for a moment; one
        # that still is a second later keeps it.
        deadline = time.monotonic() + 1
        while (root := as_root()) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid, info in root.items():
            raise Failure(f"{self.host_class.name}: {describe(pid, info)} runs as root")

    def leftovers(self):
        """Processes of ours still alive: in a group we started, or running the copy."""
        groups = {p.pid for p in self.processes}
        return {pid: info for pid, info in process_table().items()
                if info[1] in groups or info[4].startswith(self.scratch + "/")}

    def stop(self):
        """Stops what was started, once; what outlives it is killed and reported."""
        if self.stopped:
            return
        self.stopped = True
        forced = [p.name for p in reversed(self.processes) if not p.stop()]
        # The leaders are gone; give their last children a moment to follow.
        deadline = time.monotonic() + 3
        while (left := self.leftovers()) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        problems = [f"{p.name} exited with status {p.popen.returncode} on SIGTERM, not 0:\n"
                    f"{p.output()}" for p in self.responders
                    if p.name not in forced and p.popen.returncode != 0]
        if forced:
            problems.append(f"did not stop within {STOP_SECONDS} s of SIGTERM: {', '.join(forced)}")
        if left:
            problems.append("outlived the server: "
                            + "; ".join(describe(p, i) for p, i in left.items()))
        if problems:
            raise Failure("\n".join(problems))

    def __exit__(self, *exc):
        self.stack.__exit__(*exc)
        return False

    def stop_and_check_logs(self):
        """Stops the host, so that its logs are complete, and returns what they hold amiss."""
        self.stop()
        return self.host.log_problems(self.read_error_log())


def install_decoys(site):
    Path(site.cgi_bin, "secret.txt").write_text(DECOY_FILE + "\n")
    os.chmod(f"{site.cgi_bin}/secret.txt", 0o644)
    site.decoy_ran = f"{site.writable}/decoy-ran"
    for name in ("data1x", "data1.bak", "other"):
        path = Path(site.cgi_bin, name)
        path.write_text("#!/bin/sh\n"
                        f": > {site.decoy_ran}\n"
                        "printf 'content-type: text/plain\\r\\n\\r\\n'\n"
                        f"echo {DECOY_PROGRAM}\n")
        path.chmod(0o755)


def stop_on_signals():
    """SIGTERM and SIGHUP unwind like Ctrl-C does, so every server is stopped on the way out
    (SIGINT too when the shell that started us in the background ignored it)."""
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
