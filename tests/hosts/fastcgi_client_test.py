#!/usr/bin/env python3
"""client.fastcgi_client: npm's fastcgi-client (node/fastcgi_client.mjs), a FastCGI client
library made for php-fpm, against the responder's socket in both of the ways it is started.
The library writes after its request has ended; every reply must still come whole, with no
error.

    fastcgi_client_test.py --program PATH
"""

import argparse
import base64
import os
import subprocess
import sys
from pathlib import Path

from browser_test import Skipped
from client import FASTCGI_RESPONSE
from testbed.common import Failure, need
from testbed.responder import MODES, responder

HERE = Path(__file__).resolve().parent
CLIENT_SECONDS = 120
SKIPPED = 77
HEAD_RESPONSE = FASTCGI_RESPONSE[:FASTCGI_RESPONSE.index(b"\r\n\r\n") + 4]


def fastcgi_client_test(program):
    try:
        node = need("node", "nodejs")
    except Failure as missing:
        raise Skipped(str(missing))
    modules = Path(os.environ.get("DATA1_NODE_MODULES") or HERE / "node_modules").resolve()
    if not (modules / "fastcgi-client").is_dir():
        raise Failure(f"fastcgi-client is not installed in {modules}; run: "
                      f"{HERE / 'npm_ci.sh'} {modules.parent}")
    failures = []
    for mode in MODES:
        # Four CPUs: systemd's start has two workers, and each takes some of the connections.
        with responder(program, mode, cpus=list(range(min(4, os.cpu_count())))) as (path, _):
            run = subprocess.run(
                [node, str(HERE / "node" / "fastcgi_client.mjs"), path,
                 base64.b64encode(FASTCGI_RESPONSE).decode(),
                 base64.b64encode(HEAD_RESPONSE).decode()],
                capture_output=True, text=True, timeout=CLIENT_SECONDS,
                env=dict(os.environ, DATA1_NODE_MODULES=str(modules)))
        print(f"{mode}:\n{run.stdout}", end="")
        if run.returncode != 0:
            failures.append(f"{mode}: fastcgi_client.mjs exited with status {run.returncode}"
                            + (f":\n{run.stderr}" if run.stderr else ""))
    if failures:
        raise Failure("\n".join(failures))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    try:
        fastcgi_client_test(args.program)
    except Skipped as reason:
        print(f"client.fastcgi_client: skipped: {reason}")
        return SKIPPED
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"client.fastcgi_client: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
