#!/usr/bin/env python3
"""Solves a three-way turn spot with kestrivane-mw and summarises the first decision.

  demo_mw.py [--program PATH] [--gain-pct 1.0] [--max-seconds 120]

The spot: cutoff, button and big blind saw a flop of Ks 8d 4c, checked it through
and see the 2h turn; 10 chips are a big blind, the pot is 65 and every stack 970.
The big blind (P0) acts first, the cutoff (P1) next, the button (P2) last. On the
turn each player may bet 66 % of the pot or go all in, with one raise of 100 %; on
the river a bet of 75 % or all in, with one raise of 100 %.

Builds the tree, solves with "go" until no player gains more than the given
percentage of the pot by a best response, prints calc_results and then each
action's frequency at the root over the big blind's range (the average strategy of
show_strategy weighted by the range).
"""
from __future__ import annotations

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from demo import until_ready  # noqa: E402
from make_range import range_weights, weights_line  # noqa: E402
from solve_bench import ROOT, Upi, UpiError, env_with_threads  # noqa: E402

BOARD = "Ks8d4c2h"
POT = 65
STACK = 970
# After the flop checked through: no strong kings for the big blind and the cutoff
# (they would have bet), the button's range capped the same way.
RANGES = {
    "P0": "22-77,99-JJ,K2s-K9s,K2o-K9o,A2s-A9s,A2o-A9o,QTs+,JTs,T9s,98s,87s,76s,65s,54s,QJo,JTo,T9o,98o",
    "P1": "22-77,99-JJ,K9s-KTs,KTo,A2s-A9s,ATo-AJo,QTs+,JTs,T9s,98s,87s,76s,65s,54s,QJo,KJs",
    "P2": "22-77,99-QQ,K5s-KTs,K9o-KTo,A2s-ATs,A9o-AJo,QTs+,JTs,T9s,98s,87s,76s,65s,J9s,QJo,JTo",
}
STREETS = ["set_street 0 bet 0.66 raise 1 cap 1 allin", "set_street 1 bet 0.75 raise 1 cap 1 allin"]


def show(upi: Upi, command: str) -> None:
    """Prints a verb's reply lines, without its ok line."""
    for line in until_ready(upi, command):
        if not line.endswith(" ok!"):
            print(line)


def root_frequencies(upi: Upi, weights: list[float]) -> tuple[str, list[tuple[str, float]]]:
    """(player, [(action, frequency over that player's range)]) at the root."""
    lines = [ln for ln in until_ready(upi, "show_strategy r:0") if not ln.endswith(" ok!")]
    player = lines[0].strip()
    rows = [(row.split()[0], row.split()[1:]) for row in lines[1:]]
    # Hands the board blocks have no strategy ("-") and no part in the range.
    total = sum(w for w, p in zip(weights, rows[0][1]) if p != "-") if rows else 0.0
    out = []
    for label, probs in rows:
        s = sum(w * float(p) for w, p in zip(weights, probs) if p != "-")
        out.append((label, s / total if total > 0 else float("nan")))
    return player, out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(ROOT, "build", "kestrivane-mw"))
    ap.add_argument("--gain-pct", type=float, default=1.0, help="stop once no player gains more (% of the pot)")
    ap.add_argument("--max-seconds", type=float, default=120)
    args = ap.parse_args()

    weights = {p: range_weights(text) for p, text in RANGES.items()}
    print(f"three-way spot: board {BOARD}, pot {POT}, stacks {STACK}; "
          f"big blind P0, cutoff P1, button P2 (turn: bet 66 % or all in, one raise)")
    print(f"target: no player gains more than {args.gain_pct:g} % of the pot by a best response")
    upi = Upi(args.program, env_with_threads(None))
    try:
        spot = (["set_players 3", f"set_pot {POT}", f"set_stacks {STACK} {STACK} {STACK}", f"set_board {BOARD}"]
                + [f"set_range {p} {weights_line(w)}" for p, w in weights.items()] + STREETS)
        for command in spot:
            upi.command(command)
        show(upi, "build_tree")
        upi.command(f"set_gain_target {args.gain_pct!r}")
        show(upi, f"go {args.max_seconds:g}")
        show(upi, "calc_results")
        player, freqs = root_frequencies(upi, weights["P0"])
        print(f"{player} at r:0: " + ", ".join(f"{label} {100 * f:.1f} %" for label, f in freqs))
    finally:
        upi.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except UpiError as e:
        print(f"demo: {e}", file=sys.stderr)
        sys.exit(1)
