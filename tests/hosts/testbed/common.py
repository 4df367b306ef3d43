"""What server.py, hosts.py and the tests share: the Debian paths the deploy/ files name,
the failure a run reports, and the small helpers that put a deploy file in a scratch folder.

Nothing here starts a process; server.py imports hosts.py, and both import this module.
"""

import os
import re
import shutil
import socket
from pathlib import Path

DEPLOY = Path(__file__).resolve().parents[3] / "deploy"

# What the files in deploy/ name on a Debian system; a host puts the scratch folder in their
# place, and nothing else of them changes.
DEBIAN_CGI_BIN = "/usr/lib/cgi-bin"
DEBIAN_PROGRAM = DEBIAN_CGI_BIN + "/data1"
DEBIAN_FCGIWRAP_SOCKET = "/run/fcgiwrap.socket"
# data1.socket's, where the FastCGI snippets reach the one long-lived program.
DEBIAN_FASTCGI_SOCKET = "/run/data1.sock"
PREFIX = "/data1"

# Paths that configuration text may hold unquoted in every server's syntax.
CONFIG_SAFE = re.compile(r"^[A-Za-z0-9/._+-]*$")


class Failure(Exception):
    """A finding that fails the run; the message is what the user sees."""


def system_path():
    # Servers live in /usr/sbin, which an unprivileged PATH may lack.
    return os.environ.get("PATH", "") + os.pathsep + "/usr/sbin:/sbin"


def need(command, package):
    found = shutil.which(command, path=system_path())
    if not found:
        raise Failure(f"{command} is not installed (Debian package {package})")
    return found


def need_file(path, package):
    if not Path(path).exists():
        raise Failure(f"{path} is missing (Debian package {package})")
    return path


def config_safe(value):
    value = str(value)
    if not CONFIG_SAFE.match(value):
        raise Failure(f"cannot put {value!r} into a server configuration; "
                      "use a TMPDIR made of letters, digits and /._+-")
    return value


def substitute(text, replacements, source):
    """The deploy file with its Debian paths replaced; each must still be in the file."""
    for old, new in replacements.items():
        if old not in text:
            raise Failure(f"{source} no longer contains {old!r}; update the harness with it")
        text = text.replace(old, new)
    return text


def address(bind, port):
    """bind:port as servers and URLs write it, with an IPv6 address in brackets."""
    return f"[{bind}]:{port}" if ":" in bind else f"{bind}:{port}"


def free_port(bind):
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((bind, 0))
        return s.getsockname()[1]


# The CPUs this process holds, each by an abstract socket bound for the process's life.
_held_cpus = {}


def own_cpus(count, what):
    """count CPUs of those this process may run on, for a test that pins what it measures:
    first those no other test process on the machine holds (a suite beside this one pins
    its load tests too), each then held by this process until it exits; where too few are
    free, held ones make up the count, shared."""
    ours = sorted(os.sched_getaffinity(0))
    if len(ours) < count:
        raise Failure(f"{what} needs {count} CPUs; this machine gives {len(ours)}")
    # Those held already first, so that every call in a test gives the same ones.
    free, taken = [cpu for cpu in ours if cpu in _held_cpus][:count], []
    for cpu in ours:
        if len(free) == count:
            break
        if cpu in _held_cpus:
            continue
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(f"\0data1-test-cpu-{cpu}")
        except OSError:
            claim.close()
            taken.append(cpu)
            continue
        _held_cpus[cpu] = claim
        free.append(cpu)
    return sorted(free + taken[:count - len(free)])
