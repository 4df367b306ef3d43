"""client.chromium: Debian's chromium, headless, as the program's client (browser/)."""

import os
import subprocess
from pathlib import Path

from testbed.common import PREFIX, Failure, need
from testbed.server import Site, Started, describe, process_table

HERE = Path(__file__).resolve().parent
BROWSER_SECONDS = 120


class Skipped(Exception):
    """What the test needs is not on this machine; the message says what to install."""


def browser_test(program):
    # Without node there are no node modules either (npm_ci.sh skips too): say so, rather
    # than fail as if the browser had.
    try:
        node = need("node", "nodejs")
    except Failure as missing:
        raise Skipped(str(missing))
    chromium = os.environ.get("DATA1_CHROMIUM") or need("chromium", "chromium")
    # ctest's are in the build folder (npm_ci.sh); by hand, npm ci --prefix tests/hosts.
    modules = Path(os.environ.get("DATA1_NODE_MODULES") or HERE / "node_modules").resolve()
    if not (modules / "playwright-core").is_dir():
        raise Failure(f"playwright-core is not installed in {modules}; run: "
                      f"{HERE / 'npm_ci.sh'} {modules.parent}")
    with Site("lighttpd", program, docroot=HERE / "browser" / "site") as site:
        env = dict(os.environ, DATA1_CHROMIUM=chromium, DATA1_ORIGIN=site.origin,
                   DATA1_PREFIX=PREFIX, DATA1_NODE_MODULES=str(modules))
        # Its own process group, so that no chromium process outlives node.
        client = Started("chromium_test", [node, str(HERE / "browser" / "chromium_test.mjs")],
                         f"{site.scratch}/chromium_test.out", env=env)
        try:
            client.popen.wait(BROWSER_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        status = client.popen.poll()
        client.stop()
        left = {pid: info for pid, info in process_table().items() if info[1] == client.pid}
        print(client.output())
        failures = []
        if status is None:
            failures.append(f"chromium_test.mjs still running after {BROWSER_SECONDS} s")
        elif status != 0:
            failures.append(f"chromium_test.mjs exited with status {status}")
        failures += [f"outlived the browser test: {describe(pid, info)}"
                     for pid, info in left.items()]
        failures += [f"error log: {line}" for line in site.stop_and_check_logs()]
    if failures:
        raise Failure("\n".join(failures))
