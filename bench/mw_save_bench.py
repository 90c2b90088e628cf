#!/usr/bin/env python3
"""Times kestrivane-mw's strategies saves, trimmed and full, on the demo's three-way turn spot.

  mw_save_bench.py [--program PATH] [--against PATH] [--iterations N] [--turns N] [--dir DIR] [--wide]

Builds the tree of bench/demo_mw.py's spot, runs N iterations ("go N steps") and
calc_results (which leaves the gains every save writes in its header), then writes a
trimmed and a full strategies save and times each.
With --against, the other program does the same in turns with this one (one process
each per turn); the figures are this program's over the other's, and the saves of the
two programs are compared byte for byte.
"""
from __future__ import annotations

import argparse
import hashlib
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from demo_mw import POT, RANGES, STACK, STREETS, BOARD  # noqa: E402
from make_range import range_weights, weights_line  # noqa: E402
from solve_bench import ROOT, Upi  # noqa: E402


# A wider tree of the same spot: two bet sizes on each street.
WIDE_STREETS = ["set_street 0 bet 0.33 0.66 raise 1 cap 1 allin", "set_street 1 bet 0.5 0.75 raise 1 cap 1 allin"]


def one_turn(program: str, iterations: int, folder: str, tag: str, streets: list[str]) -> dict:
    upi = Upi(program, dict(os.environ))
    try:
        for command in (["set_players 3", f"set_pot {POT}", f"set_stacks {STACK} {STACK} {STACK}",
                         f"set_board {BOARD}"]
                        + [f"set_range {p} {weights_line(range_weights(t))}" for p, t in RANGES.items()] + streets):
            upi.command(command)
        built = upi.command("build_tree")[0]
        upi.command(f"go {iterations} steps")
        # The gains a save writes in its header, walked before the saves are timed.
        upi.command("calc_results")
        out = {"tree": built}
        for form, suffix in (("trimmed", ""), ("full", " full")):
            path = os.path.join(folder, f"{tag}-{form}.kvs")
            start = time.monotonic()
            reply = upi.command(f"save_strategies {path}{suffix}")[0]
            out[form + "_wall"] = time.monotonic() - start
            m = re.search(r", ([0-9.]+) s$", reply)
            out[form] = float(m.group(1)) if m else float("nan")
            with open(path, "rb") as f:
                out[form + "_sha"] = hashlib.sha256(f.read()).hexdigest()
            os.remove(path)
        return out
    finally:
        upi.close()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(ROOT, "build", "kestrivane-mw"))
    ap.add_argument("--against")
    ap.add_argument("--iterations", type=int, default=2)
    ap.add_argument("--turns", type=int, default=1)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--wide", action="store_true", help="two bet sizes a street (a larger tree)")
    args = ap.parse_args()
    programs = [("this", args.program)] + ([("other", args.against)] if args.against else [])
    runs: dict[str, list[dict]] = {name: [] for name, _ in programs}
    for turn in range(args.turns):
        for name, program in (programs if turn % 2 == 0 else list(reversed(programs))):
            r = one_turn(program, args.iterations, args.dir, f"{name}{os.getpid()}",
                         WIDE_STREETS if args.wide else STREETS)
            runs[name].append(r)
            print(f"{name}: trimmed {r['trimmed_wall']:.2f} s, full {r['full_wall']:.2f} s "
                  f"(trimmed over full {r['trimmed_wall'] / r['full_wall']:.3f})", flush=True)
    print(runs["this"][0]["tree"])
    if args.against:
        same = all(a[k] == b[k] for a, b in zip(runs["this"], runs["other"]) for k in ("trimmed_sha", "full_sha"))
        for form in ("trimmed", "full"):
            ratios = sorted(a[form + "_wall"] / b[form + "_wall"] for a, b in zip(runs["this"], runs["other"]))
            print(f"{form}: this over other {ratios[len(ratios) // 2]:.3f} (median of {len(ratios)})")
        print("saves byte for byte the same" if same else "SAVES DIFFER")
        return 0 if same else 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
