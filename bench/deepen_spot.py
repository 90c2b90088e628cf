#!/usr/bin/env python3
"""Writes a deeper variant of a turn spot file: the same board, pot and ranges, another
effective stack and a bet-and-raise tree of bench/make_lines.py for the turn and the
river (three bet sizes, a raise of 75 % of the pot, up to two raises, all in).

  deepen_spot.py SPOT [--stack 3000] [--bets 0.33,0.75,1.5] > deep.txt

The spot's own add_line commands are left out; its comment lines are kept.
"""
from __future__ import annotations

import argparse
import sys

from make_lines import Street, Tree, add_line_commands


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("spot")
    ap.add_argument("--stack", type=int, default=3000)
    ap.add_argument("--bets", default="0.33,0.75,1.5", help="bet sizes as fractions of the pot, both streets")
    ap.add_argument("--raise-size", type=float, default=0.75)
    ap.add_argument("--max-raises", type=int, default=2)
    a = ap.parse_args()
    head, pot = [], None
    with open(a.spot) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("add_line"):
                continue
            if line.startswith("set_eff_stack"):
                line = f"set_eff_stack {a.stack}"
            if line.startswith("set_pot"):
                pot = int(line.split()[1])
            head.append(line)
    if pot is None:
        print("deepen_spot.py: the spot sets no pot", file=sys.stderr)
        return 2
    bets = [float(x) for x in a.bets.split(",")]
    street = Street(bets=bets, raises=[a.raise_size], max_raises=a.max_raises, allin=True)
    tree = Tree(pot=pot, stack=a.stack, streets=[street, street])
    sys.stdout.write("\n".join(head + add_line_commands(tree)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
