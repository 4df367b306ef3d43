"""client.node.<host>: Node's own HTTP client through a host (node/head_then_get.mjs)."""

import subprocess
from pathlib import Path

from browser_test import Skipped
from testbed.common import Failure, need
from testbed.server import Site

HERE = Path(__file__).resolve().parent
# Three exchanges of EXCHANGE_SECONDS at most, and node's start.
NODE_SECONDS = 60


def node_test(host, program):
    try:
        node = need("node", "nodejs")
    except Failure as missing:
        raise Skipped(str(missing))
    with Site(host, program) as site:
        url = site.url(site.program_path + "/node?q=1")
        try:
            run = subprocess.run([node, str(HERE / "node" / "head_then_get.mjs"), url],
                                 capture_output=True, text=True, timeout=NODE_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure(f"head_then_get.mjs still running after {NODE_SECONDS} s")
        print(run.stdout, end="")
        failures = []
        if run.returncode != 0:
            failures.append(f"head_then_get.mjs exited with status {run.returncode}"
                            + (f":\n{run.stderr}" if run.stderr else ""))
        failures += [f"error log: {line}" for line in site.stop_and_check_logs()]
    if failures:
        raise Failure("\n".join(failures))
