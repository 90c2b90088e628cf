#!/usr/bin/env python3
"""Solves a shipped spot to a stated accuracy and summarises the root strategy.

  demo.py [--program PATH] [--spot bench/spots/demo_turn.txt] [--accuracy-pct 0.5]

Feeds the spot's commands to kestrivane-upi, builds the tree, solves with
"go" until the exploitability is at most the given percentage of the starting
pot, prints the solve report, and then one line per decision at the root and
after a check: each action's frequency over the acting player's range (the
average strategy of show_strategy weighted by the reach of show_range).
"""
from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from solve_bench import ROOT, Upi, UpiError, build, env_with_threads, spot_commands, starting_pot  # noqa: E402

SENTINEL = "is_ready"


def until_ready(upi: Upi, command: str) -> list[str]:
    """Reply lines of a verb without an ok line, read up to an is_ready sentinel."""
    upi.send(command)
    upi.send(SENTINEL)
    out = []
    while True:
        line = upi.read_line()
        if line == f"{SENTINEL} ok!":
            return out
        if line.startswith("ERROR: "):
            raise UpiError(f"{command}: {line}")
        out.append(line)


def parse_numbers(line: str) -> list[float]:
    return [float(x) for x in line.split()]


def node_summary(upi: Upi, path: str) -> tuple[str, list[tuple[str, float]]]:
    """(acting player, [(action label, frequency over the range)]) at a decision node."""
    node = until_ready(upi, f"show_node {path}")
    kind = node[1] if len(node) > 1 else ""
    if not kind.endswith("_DEC"):
        raise UpiError(f"{path} is not a decision node ({kind})")
    player = kind.split("_")[0]
    children = [ln for ln in until_ready(upi, f"show_children {path}") if ln.startswith(path + ":")]
    commits = [float(x) for x in node[3].split()[:2]]
    facing = commits[0] != commits[1]
    labels = []
    for child in children:
        token = child[len(path) + 1:]
        if token == "f":
            labels.append("fold")
        elif token == "c":
            labels.append("call" if facing else "check")
        elif token.startswith("b"):
            labels.append(f"{'raise to' if facing else 'bet'} {token[1:]}")
        else:
            labels.append(token)
    strategy = [parse_numbers(ln) for ln in until_ready(upi, f"show_strategy {path}")]
    reach = parse_numbers(until_ready(upi, f"show_range {player} {path}")[0])
    total = sum(reach)
    freqs = [sum(r * p for r, p in zip(reach, row)) / total if total > 0 else float("nan") for row in strategy]
    return player, list(zip(labels, freqs))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(ROOT, "build", "kestrivane-upi"))
    ap.add_argument("--spot", default="demo_turn", help="name of a spot in bench/spots")
    ap.add_argument("--accuracy-pct", type=float, default=0.5, help="target exploitability, percent of the pot")
    ap.add_argument("--max-seconds", type=float, default=300)
    args = ap.parse_args()

    commands = spot_commands(args.spot)
    pot = starting_pot(commands)
    accuracy = args.accuracy_pct / 100.0 * pot
    board = next(c for c in commands if c.startswith("set_board ")).split(None, 1)[1]
    print(f"spot {args.spot}: board {board}, pot {pot:g}, "
          f"{sum(c.startswith('add_line') for c in commands)} betting lines")
    print(f"target: exploitability at most {args.accuracy_pct:g} % of the pot = {accuracy:.4g} chips")
    upi = Upi(args.program, env_with_threads(None))
    try:
        build(upi, commands)
        upi.command(f"set_accuracy {accuracy!r}")
        upi.command(f"go {args.max_seconds:g}")
        for line in until_ready(upi, "calc_results"):
            print(line)
        for path in ("r:0", "r:0:c"):
            player, freqs = node_summary(upi, path)
            parts = ", ".join(f"{label} {100 * f:.1f} %" for label, f in freqs)
            print(f"{player} at {path}: {parts}")
    finally:
        upi.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except UpiError as e:
        print(f"demo: {e}", file=sys.stderr)
        sys.exit(1)
