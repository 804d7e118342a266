"""What the rules pay: the stakers the memory phases make before they attack, and the
rewards an epoch-1 distribution owes them, worked out apart from the node."""


# Large enough that each flood validator is paid too: the distribution at the budget then
# has a record, a balance and an event to write for every one of them.
FLOOD_AMOUNT = 1_000_000
# Short addresses, where the per-entry overhead dominates, and long ones alike.
FLOOD_SIZES = [16, 40, 120, 400, 1500, 4000]
COMMISSION = 0.1
# Stakers made before the flood: three validators, one of them delegated to twice by one
# address (its later delegation goes to another validator: two records, one Stakes entry) and
# once by another. The first claim after the distribution is the probe's.
KNOWN = [
    ("mf-validator-1", 4_000_000_000, "validator", None),
    ("mf-validator-2", 2_500_000_000, "validator", None),
    ("mf-validator-3", 1_000_000_000, "validator", None),
    ("mf-probe", 500_000_000, "validator", None),
    ("mf-delegator-1", 300_000_000, "delegator", "mf-validator-1"),
    ("mf-delegator-2", 200_000_000, "delegator", "mf-validator-1"),
    ("mf-delegator-2", 150_000_000, "delegator", "mf-validator-2"),
]


def expected_rewards(known, flood_validators):
    """The epoch-1 payments by the rules: {address: sorted amounts} for the known stakers and
    what each flood validator gets (when the token takes its address), from the registry and
    the distribution played over the known stakes plus `flood_validators` more validators of
    FLOOD_AMOUNT each. A mint fails for a reward of 0 and for an address the token refuses
    (empty or over 255 bytes); a validator whose mint fails is skipped with its copies."""
    stakes, validators = {}, {}
    for address, amount, kind, target in known:
        stakes[address] = (amount, kind, target)
        if kind == "validator":
            validators[address] = {"total": amount, "copies": []}
        else:
            validators[target]["total"] += amount
            validators[target]["copies"].append((address, amount))
    total = sum(v["total"] for v in validators.values()) + flood_validators * FLOOD_AMOUNT
    new_tokens = int((float(total) * 0.05) / 365.0)
    paid = {}

    def validator_reward(own_total):
        return int((1.0 - COMMISSION) * ((float(own_total) * float(new_tokens)) / float(total)))

    def mints(address, reward):
        return reward > 0 and 1 <= len(address.encode()) <= 255

    for address, v in validators.items():
        reward = validator_reward(v["total"])
        if not mints(address, reward):
            continue
        paid.setdefault(address, []).append(reward)
        for copy_address, amount in v["copies"]:
            reward = int(((float(amount) * float(new_tokens)) / float(total)) * COMMISSION)
            if mints(copy_address, reward):
                paid.setdefault(copy_address, []).append(reward)
    flood_reward = validator_reward(FLOOD_AMOUNT)

    def flood_paid(address):
        return [flood_reward] if mints(address, flood_reward) else None

    return {a: sorted(r) for a, r in paid.items()}, flood_paid, total, new_tokens, stakes


# What the claim phases stake each time, validators and delegations alike.
DELEGATION = 1_000_000


def delegation_reward(count):
    """What each of `count` delegations of DELEGATION to one validator of DELEGATION gets."""
    total = DELEGATION * (count + 1)
    new_tokens = int((float(total) * 0.05) / 365.0)
    return int(((float(DELEGATION) * float(new_tokens)) / float(total)) * COMMISSION)


# Staked by every node in a cgroup of its own (node.CgroupNode) before its phase attacks; paid,
# claimed and unstaked when it ends, as the rules say, whatever the attack did meanwhile.
EARLY = [
    ("tm-early-validator", 2_000_000_000, "validator", None),
    ("tm-early-delegator", 500_000_000, "delegator", "tm-early-validator"),
]
