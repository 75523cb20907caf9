"""The sweeps' hot loops, found in an x86-64 disassembly (`objdump -d
--no-show-raw-insn`, AT&T syntax) without the help of symbols, and the order
in which they add into their accumulators.

A sweep keeps one accumulator per vector of a block and adds each column's
products into all of them. In the compiled loop every accumulator is a chain
of dependent vector adds that the loop carries from one iteration to the
next, in a register or a stack slot, possibly moving between registers on the
way. The chains are followed through the loop body's data flow: an add
extends the chain of the one operand that holds a chain's value (or that the
loop reads before writing it: the chain's entry), a whole-register move
carries a chain to its destination, and any other write ends it there.

A sweep's hot loop is an innermost loop (closed by a backward branch, with no
call or return inside) whose vector adds of the target's width all belong to
`accumulators` chains that the loop carries (each chain's last value back
where its first came from), at least two adds a chain, the same number each.
Floating-point sums are never vectorised by the compiler itself (that would
reassociate them), so such chains only come from the march's own vectors.
Every other innermost loop with as many adds is passed over with the reason,
so that a search that finds nothing shows what it looked at.
"""

import bisect
import itertools
import re
from dataclasses import dataclass

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+([a-z][\w.]*)\s*(.*?)\s*$")
VECTOR_REGISTER = re.compile(r"^%([xyz])mm(\d+)$")
WHOLE_MOVE = re.compile(r"^v?mov[au]p[sd]$")
LEAVES_THE_LOOP = re.compile(r"^(call|ret)")
# The vector registers as wide as 2, 4 and 8 doubles.
REGISTER_OF_LANES = {2: "x", 4: "y", 8: "z"}


def sweep_adds(targets):
    """Each x86-64 target's sweep adds, by the target's name: the mnemonic
    (VEX-encoded where the target has AVX) and the registers it adds into, as
    wide as its vectors (what hot_loops takes as `add` and `width`).
    `targets` are march_targets.Target."""
    return {
        target.name: ("vaddpd" if "avx" in target.needs else "addpd", REGISTER_OF_LANES[target.lanes])
        for target in targets
    }


@dataclass(frozen=True)
class Instruction:
    address: int
    mnemonic: str
    operands: tuple  # source operands first, the destination last (AT&T)


@dataclass(frozen=True)
class PassedOver:
    address: int  # where the backward branch goes
    why: str


@dataclass(frozen=True)
class Search:
    loops: tuple  # the hot loops (HotLoop)
    passed_over: tuple  # every other innermost loop with enough adds (PassedOver)

    def passed_over_text(self):
        if not self.passed_over:
            return "no other innermost loop has as many of those adds"
        return "; ".join(f"the loop at {loop.address:#x} is not one: {loop.why}" for loop in self.passed_over)


@dataclass(frozen=True)
class HotLoop:
    address: int  # where the backward branch goes
    chains: tuple  # for each vector add in program order, its chain's number
    body: tuple  # its instructions, the backward branch last
    spills: tuple  # the instructions that move an accumulator to or from memory


def split_operands(text):
    """The operands, without masks and broadcasts ({%k1}, {1to8}) or comments."""
    text = re.sub(r"\{[^}]*\}", "", text.split("#")[0]).strip()
    parts, depth, current = [], 0, ""
    for character in text:
        depth += {"(": 1, ")": -1}.get(character, 0)
        if character == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += character
    if current.strip():
        parts.append(current.strip())
    return tuple(parts)


def parse(listing):
    instructions = []
    for line in listing.splitlines():
        match = INSTRUCTION.match(line)
        if match:
            address, mnemonic, text = match.groups()
            instructions.append(Instruction(int(address, 16), mnemonic, split_operands(text)))
    return instructions


def location(operand):
    """A vector register (whichever width names it) or a memory operand, or None."""
    register = VECTOR_REGISTER.match(operand)
    if register:
        return ("register", int(register.group(2)))
    if "(" in operand:
        return ("memory", operand)
    return None


def writes_vector(instruction, add, width):
    """Whether `instruction` is the vector add `add` into a `width` register."""
    if instruction.mnemonic != add or not instruction.operands:
        return False
    register = VECTOR_REGISTER.match(instruction.operands[-1])
    return register is not None and register.group(1) == width


def innermost_loops(instructions, is_add, at_least):
    """(first, last) indices of each loop closed by a backward branch, with
    no call or return and no other such loop inside, holding at least
    `at_least` instructions for which `is_add` is true."""
    index = {instruction.address: i for i, instruction in enumerate(instructions)}
    loops = []
    for i, instruction in enumerate(instructions):
        target = re.match(r"([0-9a-f]+)(\s|$)", instruction.operands[0]) if instruction.operands else None
        if instruction.mnemonic.startswith("j") and target:
            start = int(target.group(1), 16)
            if start <= instruction.address and start in index:
                loops.append((index[start], i))
    loops.sort()
    starts = [first for first, _ in loops]
    adds = list(itertools.accumulate(map(is_add, instructions), initial=0))
    exits = list(
        itertools.accumulate((bool(LEAVES_THE_LOOP.match(i.mnemonic)) for i in instructions), initial=0)
    )
    innermost = []
    for first, last in loops:
        if adds[last + 1] - adds[first] < at_least or exits[last + 1] != exits[first]:
            continue
        inside = loops[bisect.bisect_left(starts, first) : bisect.bisect_right(starts, last)]
        if all(other == (first, last) or other[1] > last for other in inside):
            innermost.append((first, last))
    return innermost


def follow_chains(body, is_add):
    """For each add of the body, the location where its chain entered the
    loop; what each location holds at the end of the body; the instructions
    that take a value from memory or put it there, each with the chain it
    would carry (a spilled accumulator when that is an add's chain); and
    where the following stopped: None, or the first add of which not
    exactly one operand carries a chain, with how many do."""
    holds, written, chains, spills = {}, set(), [], []
    for instruction in body:
        parts = instruction.operands
        if not parts:
            continue
        destination = location(parts[-1])
        if is_add(instruction):
            # A two-operand (SSE) add also reads its destination.
            sources = parts if len(parts) == 2 else parts[:-1]
            entered, from_memory = set(), False
            for source in map(location, sources):
                if source in holds:
                    entered.add(holds[source])
                elif source is not None and source not in written:
                    entered.add(source)
                else:
                    continue
                from_memory = from_memory or source[0] == "memory"
            if len(entered) != 1:
                return chains, holds, spills, (instruction, len(entered))
            chain = entered.pop()
            if from_memory:
                spills.append((instruction, chain))
            chains.append(chain)
            holds[destination] = chain
        elif WHOLE_MOVE.match(instruction.mnemonic) and len(parts) == 2:
            source = location(parts[0])
            if source in holds:
                holds[destination] = holds[source]
                if destination is not None and destination[0] == "memory":
                    spills.append((instruction, holds[source]))
            elif source is not None and source not in written:
                holds[destination] = source
            else:
                holds.pop(destination, None)
        elif destination is not None:
            holds.pop(destination, None)
        if destination is not None:
            written.add(destination)
    return chains, holds, spills, None


def hot_loops(instructions, add, width, accumulators):
    """The sweeps' hot loops among `instructions` (parse's) whose adds are
    `add` (e.g. "vaddpd") into `width` registers ("x", "y" or "z"), and the
    innermost loops with as many of those adds passed over (a Search)."""

    def is_add(instruction):
        return writes_vector(instruction, add, width)

    found, passed_over = [], []
    for first, last in innermost_loops(instructions, is_add, 2 * accumulators):
        body = instructions[first : last + 1]
        chains, holds, spills, stuck = follow_chains(body, is_add)
        address = instructions[first].address
        if stuck is not None:
            add_at, carried = stuck
            passed_over.append(
                PassedOver(
                    address,
                    f"the add at {add_at.address:#x} ({add_at.mnemonic} {','.join(add_at.operands)}) "
                    f"takes {carried or 'none'} of the values the loop carries",
                )
            )
            continue
        entries = sorted(set(chains), key=chains.index)
        carried = all(holds.get(entry) == entry for entry in entries)
        counts = {chains.count(entry) for entry in entries}
        if not carried:
            why = "its chains' last values do not go back where their first came from"
        elif len(entries) != accumulators:
            why = f"{len(entries)} chains, not {accumulators}"
        elif len(counts) != 1:
            why = f"chains of {sorted(counts)} adds, not all the same"
        else:
            number = {entry: i for i, entry in enumerate(entries)}
            found.append(
                HotLoop(
                    address,
                    tuple(number[chain] for chain in chains),
                    tuple(body),
                    tuple(instruction for instruction, chain in spills if chain in number),
                )
            )
            continue
        passed_over.append(PassedOver(address, why))
    return Search(tuple(found), tuple(passed_over))


def reloads_at_once(instructions):
    """The share of `instructions` that are a move to memory whose value the
    next instruction reads back from there: what code that keeps every
    variable in memory (built without optimisation) does at every turn."""
    reloads = sum(
        first.mnemonic.startswith(("mov", "vmov"))
        and len(first.operands) == 2
        and "(" in first.operands[1]
        and bool(then.operands)
        and then.operands[0] == first.operands[1]
        for first, then in itertools.pairwise(instructions)
    )
    return reloads / max(len(instructions), 1)


def columns_apart(chains):
    """The most adds by which one chain is ever ahead of another, in program
    order: 1 when the adds go to every chain in turn, column by column; the
    adds a chain takes in one pass when each takes all of its own in one go."""
    taken = dict.fromkeys(chains, 0)
    widest = 0
    for chain in chains:
        taken[chain] += 1
        widest = max(widest, max(taken.values()) - min(taken.values()))
    return widest
