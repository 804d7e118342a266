#!/usr/bin/env python3
"""Load and fault soak for the node: connections held, memory per connection, descriptor
exhaustion and recovery, memory given back after bursts of connections, slow clients, resets, a
1 GiB request body, a 512 MiB string under a key that binds to nothing, a flood of new addresses
under a memory cgroup limit, texts that one address replaces again and again, and large claims:
one of 100,000 records under a memory cgroup and under an address-space limit, one of 1.5
million beside another client's calls, and waiting claims whose clients close; and attacks on
the other clients: a crowd of 19,900 connections whose heads never end, 19,000 claims for an
address whose claim one client never reads, one connection's pipeline of a million re-stakes
beside a probe, and allocations that fail for a window of time.

Runs the release binary on its fixed port (8080), one phase at a time, each bounded in time and
count. Prints the figures and exits non-zero when a phase fails its check.

    bench/soak.py [--short] [--binary PATH] [phase ...]
        phases: connections descriptors burst slow resets big-body unknown-member memory-flood
        one-address-texts head-flood long-value trickled-values pipelined claim-large
        claim-address-space claim-latency claim-fin head-crowd claim-held pipeline-fair
        alloc-failure (default: all, in that order); --short runs the cgroup phases and the
        attacks smaller and shorter, as `make check` does; --binary runs another build of the
        node (figures before and after a change)

The memory phases make a memory cgroup (v2, else v1) for the node and so need root; where one
cannot be made they say why and fail. alloc-failure preloads build/release/bench/
alloc_fail_shim.so (built with the tree) into the node.
"""
import os
import sys

# The tree stays as checked out: no compiled files beside the package.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from soak import main  # noqa: E402  (the package beside this file, once it is on the path)

if __name__ == "__main__":
    main()
