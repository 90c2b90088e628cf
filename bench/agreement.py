#!/usr/bin/env python3
"""Agreement of two kestrivane-upi builds on the shipped spots, for every engine setting.

Each spot (bench/spots/<name>.txt) is built and solved for a fixed number of iterations
("go N step") under each engine setting below, by the program under test and by the
reference program, at the default thread count and at KESTRIVANE_THREADS=1. After the
iterations both programs answer the same queries (root strategy, both players' values
and best responses at the root, each player's values at the first actions); the
replies are compared line by line and number by number.

Reported per spot and setting: whether the replies are byte-identical, else the
largest difference between corresponding numbers in percent of the starting pot; and
whether the program under test gives byte-identical replies at one thread and at all.

  agreement.py --reference OTHER_BUILD/kestrivane-upi build/kestrivane-upi
  agreement.py --spots turn,river --iterations 20 ...
"""
from __future__ import annotations

import argparse
import math
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Engine settings: the environment of each run (besides the thread count).
SETTINGS = {
    "default": {},
    "river_engine=0": {"KESTRIVANE_RIVER_ENGINE": "0"},
    "river_engine=0 river_batch=0": {"KESTRIVANE_RIVER_ENGINE": "0", "KESTRIVANE_RIVER_BATCH": "0"},
    "par_flop=0": {"KESTRIVANE_PAR_FLOP": "0"},
    "f32_lanes=0": {"KESTRIVANE_F32_LANES": "0"},
    "rbp=1": {"KESTRIVANE_RBP": "1"},
    "rbp=1 rbp_thr=0.2": {"KESTRIVANE_RBP": "1", "KESTRIVANE_RBP_THR": "0.2"},
    "rbp=1 rbp_no_river=1": {"KESTRIVANE_RBP": "1", "KESTRIVANE_RBP_NO_RIVER": "1"},
    "avg_delay=5": {"KESTRIVANE_AVG_DELAY": "5"},
}

QUERIES = ["show_strategy r:0", "calc_ev_exact OOP r:0", "calc_ev_exact IP r:0", "calc_br OOP r:0", "calc_br IP r:0",
           "calc_results"]

ENGINE_VARS = ["KESTRIVANE_" + v for v in ("RIVER_ENGINE", "RIVER_BATCH", "PAR_FLOP", "F32_LANES", "RBP",
                                           "RBP_THR", "RBP_NO_RIVER", "AVG_DELAY", "THREADS", "ENGINE")]


def combo_weights(hands: list[str]) -> str:
    """The 1326 weights of a range holding the given combinations ("KhKd") at 1."""
    w = [0] * 1326
    for h in hands:
        cards = sorted("23456789TJQKA".index(h[i]) * 4 + "cdhs".index(h[i + 1]) for i in (0, 2))
        w[cards[1] * (cards[1] - 1) // 2 + cards[0]] = 1
    return " ".join(str(x) for x in w)


# Closed-form games: a polarised river game (nuts or air against a bluff-catcher), and
# the same game on every river below a turn without turn betting.
GAMES = {
    "polar_river": (["set_board Ks Qd 7h 4c 2s", "set_pot 100", "set_eff_stack 1000",
                     "set_range OOP " + combo_weights(["KhKd", "6h5h"]), "set_range IP " + combo_weights(["AhQh"]),
                     "add_line 100 100", "add_line 0 0"], 100.0),
    "polar_turn": (["set_board As Ks Qs Js", "set_pot 100", "set_eff_stack 1000",
                    "set_range OOP " + combo_weights(["Ts8s", "3h3d"]), "set_range IP " + combo_weights(["9s2h"]),
                    "add_line 0 0 100 100", "add_line 0 0 0 0"], 100.0),
}


def spot_commands(name: str) -> tuple[list[str], float]:
    if name in GAMES:
        return GAMES[name]
    lines, pot = [], None
    with open(os.path.join(HERE, "spots", name + ".txt")) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            lines.append(line)
            if line.startswith("set_pot "):
                pot = float(line.split()[1])
    return lines, pot


def run(program: str, commands: list[str], env_extra: dict[str, str]) -> list[str]:
    env = {k: v for k, v in os.environ.items() if k not in ENGINE_VARS}
    env.update(env_extra)
    text = "\n".join(commands + ["exit"]) + "\n"
    out = subprocess.run([program], input=text, capture_output=True, text=True, env=env, check=True).stdout
    timing = ("running time", "solve time", "convergence checks")
    return [line for line in out.splitlines() if not line.startswith(timing)]


NUMBER = re.compile(r"-?(?:\d+\.?\d*(?:e-?\d+)?|inf|NaN|nan)")


def largest_difference(a: list[str], b: list[str]) -> float:
    if len(a) != len(b):
        return math.inf
    worst = 0.0
    for la, lb in zip(a, b):
        na, nb = NUMBER.findall(la), NUMBER.findall(lb)
        if len(na) != len(nb):
            return math.inf
        for x, y in zip(na, nb):
            fx, fy = float(x), float(y)
            if math.isnan(fx) and math.isnan(fy):
                continue
            if fx == fy:
                continue
            worst = max(worst, abs(fx - fy))
    return worst


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("--reference", required=True)
    ap.add_argument("--spots", default="polar_river,polar_turn,river,demo_turn,turn,flop")
    ap.add_argument("--iterations", default="polar_river:300,polar_turn:100,river:60,demo_turn:30,turn:12,flop:3",
                    help="name:count per spot")
    ap.add_argument("--settings", default=",".join(SETTINGS), help="comma-separated names of SETTINGS")
    args = ap.parse_args()
    counts = dict((k, int(v)) for k, v in (p.split(":") for p in args.iterations.split(",")))
    failures = 0
    print(f"{'spot':10} {'setting':32} {'vs reference':>26} {'1 thread vs all':>16}")
    for spot in args.spots.split(","):
        commands, pot = spot_commands(spot)
        n = counts.get(spot, 5)
        cmds = commands + ["build_tree", f"go {n} step"] + QUERIES
        for name in args.settings.split(","):
            env = SETTINGS[name]
            new = run(args.program, cmds, env)
            ref = run(args.reference, cmds, env)
            one = run(args.program, cmds, dict(env, KESTRIVANE_THREADS="1"))
            if new == ref:
                vs = "identical"
            else:
                d = largest_difference(new, ref)
                pct = 100.0 * d / pot
                vs = f"max diff {pct:.2e} % pot"
                if not pct <= 0.01:
                    failures += 1
            threads = "identical" if one == new else "DIFFERENT"
            if one != new:
                failures += 1
            print(f"{spot:10} {name:32} {vs:>26} {threads:>16}   ({n} iterations)", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
