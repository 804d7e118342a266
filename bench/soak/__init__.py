"""The soak of a release node, phase by phase; bench/soak.py is its command line. Each phase
starts its own node, bounded in count and time, prints its figures and calls check() on what
must hold; main() runs the chosen ones in table order and exits non-zero when any check failed."""
import os
import resource
import sys

from . import alloc_failure, attacks, claims, common, connections, memory, node, transient

# (name, function, whether it has a short form): the order is the order they run in. A phase
# with a short form is called with `short`; what a phase returns is kept for the summary.
PHASES = [
    ("connections", connections.phase_connections, False),
    ("descriptors", connections.phase_exhaustion, False),
    ("burst", connections.phase_burst, False),
    ("slow", connections.phase_slow_clients, False),
    ("resets", connections.phase_resets, False),
    ("big-body", connections.phase_big_body, False),
    ("unknown-member", connections.phase_unknown_member, False),
    ("memory-flood", memory.phase_memory_flood, True),
    ("one-address-texts", memory.phase_one_address_texts, False),
    ("head-flood", transient.phase_head_flood, True),
    ("long-value", transient.phase_long_value, True),
    ("trickled-values", transient.phase_trickle_values, True),
    ("pipelined", transient.phase_pipelined, True),
    ("claim-large", claims.phase_claim_large, True),
    ("claim-address-space", claims.phase_claim_address_space, False),
    ("claim-latency", claims.phase_claim_latency, False),
    ("claim-fin", claims.phase_claim_fin, False),
    ("head-crowd", attacks.phase_head_crowd, True),
    ("claim-held", attacks.phase_claim_held, True),
    ("pipeline-fair", attacks.phase_pipeline_fair, True),
    ("alloc-failure", alloc_failure.phase_alloc_failure, True),
]
NAMES = [name for name, _, _ in PHASES]


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        # Root may raise the hard limit too: the crowds want 20,000 descriptors, here and in
        # the node, which inherits this limit.
        hard = max(hard, 1 << 16)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    args = sys.argv[1:]
    short = "--short" in args
    if "--binary" in args:
        # Another build of the node, for figures before and after a change.
        at = args.index("--binary")
        node.BINARY = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    chosen = [a for a in args if a != "--short"] or NAMES
    unknown = [p for p in chosen if p not in NAMES]
    if unknown:
        raise SystemExit(f"unknown phase {unknown[0]}; phases: {' '.join(NAMES)}")
    if not os.path.exists(node.BINARY):
        raise SystemExit(f"build the release binary first: {node.BINARY}")
    if not node.port_free():
        raise SystemExit("port 8080 is busy; stop whatever holds it first")
    raise_descriptor_limit()
    results = {}
    for name, phase, has_short in PHASES:
        if name in chosen:
            results[name] = phase(short) if has_short else phase()
    held = burst = ""
    if "connections" in results:
        n, per = results["connections"]
        held = f"{n} connections held, {per:.2f} KiB per connection, "
    if "burst" in results:
        burst = f"{results['burst']:+d} KiB kept after a burst, "
    print(f"\nsummary: {held}{burst}{len(common.failures)} failed checks", flush=True)
    sys.exit(1 if common.failures else 0)
