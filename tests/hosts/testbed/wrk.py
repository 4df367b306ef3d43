"""wrk with load_check.lua, as the load tests and the benchmark run it: one command line, and
the run that ends once every thread has had its share."""

import json
import signal
import subprocess
from pathlib import Path

from .server import die_with_parent

LOAD_CHECK = Path(__file__).resolve().parent / "load_check.lua"


def command(wrk, url, threads, connections, seconds, timeout, share=0, post_bytes=0,
            follow=False, headers=(), on=()):
    """wrk's argv: SHARE requests per thread (0: for the whole SECONDS), every other one a POST
    of POST_BYTES when that is not 0, each request named when FOLLOW (one connection per
    thread), each response checked by load_check.lua; ON is a command wrk runs under."""
    argv = [*on, wrk, f"--threads={threads}", f"--connections={connections}",
            f"--duration={seconds}s", f"--timeout={timeout}s", f"--script={LOAD_CHECK}"]
    for header in headers:
        argv.append(f"--header={header}")
    argv += [url, "--", str(share), str(post_bytes)] + (["follow"] if follow else [])
    return argv


def run_shares(argv, threads, progress=lambda fraction: None):
    """wrk runs for its whole --duration; once each of its THREADS has said it is done, SIGINT
    ends it early, and it reports as at the end of the duration. progress(fraction) is called
    as the threads report their tenths. wrk's output without those lines, and its status."""
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          preexec_fn=die_with_parent) as wrk:
        lines, done, tenths = [], 0, 0
        try:
            for line in wrk.stdout:
                if line == "thread done\n":
                    done += 1
                    if done == threads:
                        wrk.send_signal(signal.SIGINT)
                elif line == "thread tenth\n":
                    tenths += 1
                    progress(tenths / (threads * 10))
                else:
                    lines.append(line)
        finally:
            if wrk.poll() is None:
                wrk.kill()
        return "".join(lines), wrk.wait()


def report(output):
    """What load_check.lua reported at the end of wrk's OUTPUT; None when it did not."""
    return next((json.loads(line) for line in output.splitlines() if line.startswith("{")), None)
