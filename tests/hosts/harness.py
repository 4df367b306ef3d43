#!/usr/bin/env python3
"""Runs data1 under a real web server from Debian's packages, on loopback.

Each run starts its server through testbed/server.py (the hosts are in testbed/hosts.py),
which stops everything it started on the way out and reports what outlived it.

    harness.py host NAME --program PATH               the host test (host_test.py)
    harness.py load NAME --program PATH               the soak (load_test.py)
    harness.py browser --program PATH                 chromium's fetch() (browser_test.py)
    harness.py node NAME --program PATH               node's http client (node_test.py)
    harness.py filter --program PATH                  under data1.service's system-call
                                                      filter (filter_test.py)
    harness.py peers --program PATH                   held connections and slow bodies
                                                      (slow_peers_test.py)
    harness.py monitor NAME --program PATH            docs/monitoring.md's monitors through
                                                      a host (monitor_test.py)
    harness.py list host|load|monitor                 the hosts of the host tests, the soaks
                                                      or the monitor tests, one a line (for
                                                      CMakeLists.txt)
"""

import argparse
import os
import sys

from browser_test import Skipped, browser_test
from filter_test import filter_test
from host_test import host_test
from load_test import SOAKS, load_test
from monitor_test import MONITORED, monitor_test
from node_test import node_test
from slow_peers_test import slow_peers_test
from testbed.hosts import HOSTS
from testbed.common import Failure
from testbed.server import stop_on_signals

# The exit status that tells ctest a test was skipped (SKIP_RETURN_CODE in CMakeLists.txt).
SKIPPED = 77

RUNS = {
    "host": lambda args: host_test(args.host, args.program),
    "load": lambda args: load_test(args.host, args.program),
    "browser": lambda args: browser_test(args.program),
    "node": lambda args: node_test(args.host, args.program),
    "filter": lambda args: filter_test(args.program),
    "peers": lambda args: slow_peers_test(args.program),
    "monitor": lambda args: monitor_test(args.host, args.program),
}

# The hosts that CMakeLists.txt makes a test for each of, in the order they run.
LISTS = {"host": HOSTS, "load": SOAKS, "monitor": MONITORED}


def parse():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    host = commands.add_parser("host", help="one host test")
    host.add_argument("host", choices=sorted(HOSTS))
    load = commands.add_parser("load", help="the soak through a host")
    load.add_argument("host", choices=sorted(SOAKS))
    browser = commands.add_parser("browser", help="fetch() from headless chromium")
    node = commands.add_parser("node", help="node's http client through a host")
    node.add_argument("host", choices=sorted(HOSTS))
    unit = commands.add_parser("filter", help="the responder under the unit's system-call filter")
    peers = commands.add_parser("peers", help="held connections and slow bodies")
    monitor = commands.add_parser("monitor", help="docs/monitoring.md's monitors through a host")
    monitor.add_argument("host", choices=MONITORED)
    for sub in (host, load, browser, node, unit, peers, monitor):
        sub.add_argument("--program", required=True, help="the built data1")
    listing = commands.add_parser("list", help="the hosts of one kind of test, one a line")
    listing.add_argument("kind", choices=sorted(LISTS))
    return parser.parse_args()


def main():
    args = parse()
    if args.command == "list":
        print("\n".join(LISTS[args.kind]))
        return 0
    stop_on_signals()
    name = {"browser": "client.chromium", "filter": "unit.system_call_filter",
            "node": f"client.node.{getattr(args, 'host', '')}",
            "monitor": f"client.monitor.{getattr(args, 'host', '')}",
            "peers": "load.slow_peers"}.get(
        args.command) or f"{args.command}.{args.host}"
    try:
        if not os.access(args.program, os.X_OK):
            raise Failure(f"{args.program} is not an executable; build it first")
        RUNS[args.command](args)
    except Skipped as reason:
        print(f"{name}: skipped: {reason}")
        return SKIPPED
    except Failure as failure:
        print(f"{name}: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{name}: stopped", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
