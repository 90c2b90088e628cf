#!/usr/bin/env python3
"""kestrivane-mw with two players beside kestrivane-upi on the same tree, in turns.

  mw_vs_upi.py [--spot river|turn] [--iterations N] [--threads 1,6] [--turns 3]
               [--mw PATH] [--upi PATH] [--base-mw PATH]

Both programs get the same board, pot, stacks and ranges (the river or the turn spot of
spots/, OOP as seat P0, IP as P1) and the same betting tree:

  river  one bet of 75 % of the pot, one raise of 100 % (all in): kestrivane-mw
         "set_street 0 bet 0.75 raise 1 cap 1", kestrivane-upi the lines check or
         bet 205, raise all in (15 nodes, 6 decisions in both)
  turn   on turn and river bets of 50 % and 100 % and all in, one raise of 100 %:
         kestrivane-mw "set_street <s> bet 0.5 1 raise 1 cap 1 allin", kestrivane-upi
         the lines make_lines.py writes for the same sizes with the all-in always
         offered (15,741 nodes, 5,584 decisions in both)

The script checks that both trees have the same node and decision counts. Each turn
starts every program afresh per thread count, runs "go 2 steps" (the first touch of
the accumulator rows) and then N iterations, and takes the solve time of those N
iterations (the "solve time" line of kestrivane-mw's go, the report's solve time of
kestrivane-upi) and the processor time the program used meanwhile (/proc; on a shared
machine it moves less than the wall time). The programs run one after the other in each turn, so load that comes
and goes touches both; the output gives the medians and the ratio mw / upi of the
medians, of each turn and of the best time of each (on a shared machine the least
disturbed run). With --base-mw another kestrivane-mw build runs in the same
turns and its ratio to this one is printed too.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_lines import Street, Tree, add_line_commands  # noqa: E402
from make_range import range_weights, weights_line  # noqa: E402
from make_spots import RIVER_IP, RIVER_OOP, TURN_IP, TURN_OOP  # noqa: E402
from solve_bench import ROOT, Upi, cpu_seconds, env_with_threads, report  # noqa: E402

SPOTS = {
    "river": dict(board="Ks 8d 4c 2h Jc", pot=273, stack=866, oop=RIVER_OOP, ip=RIVER_IP,
                  mw_streets=["set_street 0 bet 0.75 raise 1 cap 1"],
                  upi_lines=["add_line 0 205 866", "add_line 205 866"]),
    "turn": dict(board="Ks 8d 4c 2h", pot=91, stack=957, oop=TURN_OOP, ip=TURN_IP,
                 mw_streets=["set_street 0 bet 0.5 1 raise 1 cap 1 allin",
                             "set_street 1 bet 0.5 1 raise 1 cap 1 allin"],
                 upi_lines=add_line_commands(Tree(
                     pot=91, stack=957,
                     streets=[Street(bets=[0.5, 1.0], raises=[1.0], max_raises=1, allin=True)] * 2,
                     allin_at=100.0, allin_spr=1e9))),
}


def mw_commands(spot: dict) -> list[str]:
    w0, w1 = weights_line(range_weights(spot["oop"])), weights_line(range_weights(spot["ip"]))
    return (["set_players 2", f"set_pot {spot['pot']}", f"set_stacks {spot['stack']} {spot['stack']}",
             "set_board " + spot["board"].replace(" ", ""), f"set_range P0 {w0}", f"set_range P1 {w1}"]
            + spot["mw_streets"])


def upi_commands(spot: dict) -> list[str]:
    w0, w1 = weights_line(range_weights(spot["oop"])), weights_line(range_weights(spot["ip"]))
    return ([f"set_board {spot['board']}", f"set_pot {spot['pot']}", f"set_eff_stack {spot['stack']}",
             f"set_range OOP {w0}", f"set_range IP {w1}"] + spot["upi_lines"])


def field(lines: list[str], key: str) -> float:
    for ln in lines:
        k, sep, v = ln.partition(key)
        if sep and not k.strip():
            return float(v.split()[0])
    raise RuntimeError(f"no '{key}' in {lines}")


def run_mw(program: str, spot: dict, threads: int, n: int) -> tuple[float, tuple[int, int]]:
    upi = Upi(program, env_with_threads(threads))
    try:
        for c in mw_commands(spot):
            upi.command(c)
        upi.command("build_tree")
        count = upi.command("count_tree")
        size = (int(field(count, "nodes ")), int(field(count, "decisions ")))
        upi.command("go 2 steps")
        c0 = cpu_seconds(upi.proc.pid)
        wall = field(upi.command(f"go {n} steps"), "solve time: ")
        return (wall, cpu_seconds(upi.proc.pid) - c0), size
    finally:
        upi.close()


def run_upi(program: str, spot: dict, threads: int, n: int) -> tuple[float, tuple[int, int]]:
    upi = Upi(program, env_with_threads(threads))
    try:
        for c in upi_commands(spot):
            upi.command(c)
        upi.command("build_tree")
        stats = upi.lines_until("tree_stats", count=6)
        size = (int(field(stats, "nodes: ")), int(field(stats, "decision_nodes: ")))
        upi.command("go 2 step")
        c0 = cpu_seconds(upi.proc.pid)
        upi.command(f"go {n} step")
        cpu = cpu_seconds(upi.proc.pid) - c0
        return (report(upi)["solve time"], cpu), size
    finally:
        upi.close()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--spot", choices=sorted(SPOTS), default="river")
    ap.add_argument("--iterations", type=int, default=10000)
    ap.add_argument("--threads", default="1", help="comma-separated thread counts")
    ap.add_argument("--turns", type=int, default=3)
    ap.add_argument("--mw", default=os.path.join(ROOT, "build", "kestrivane-mw"))
    ap.add_argument("--upi", default=os.path.join(ROOT, "build", "kestrivane-upi"))
    ap.add_argument("--base-mw", default=None, help="another kestrivane-mw build run in the same turns")
    args = ap.parse_args()
    spot = SPOTS[args.spot]
    print(f"spot {args.spot}, {args.iterations} iterations after 2, {args.turns} turns; "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    for threads in [int(t) for t in args.threads.split(",")]:
        times: dict[str, list[float]] = {"mw": [], "upi": [], "base": []}
        cpu: dict[str, list[float]] = {"mw": [], "upi": [], "base": []}
        for _ in range(args.turns):
            t_mw, size_mw = run_mw(args.mw, spot, threads, args.iterations)
            t_upi, size_upi = run_upi(args.upi, spot, threads, args.iterations)
            if size_mw != size_upi:
                print(f"trees differ: kestrivane-mw {size_mw}, kestrivane-upi {size_upi} (nodes, decisions)")
                return 2
            for key, t in (("mw", t_mw), ("upi", t_upi)):
                times[key].append(t[0])
                cpu[key].append(t[1])
            if args.base_mw:
                t_base = run_mw(args.base_mw, spot, threads, args.iterations)[0]
                times["base"].append(t_base[0])
                cpu["base"].append(t_base[1])
        med = {k: statistics.median(v) for k, v in times.items() if v}
        cmed = {k: statistics.median(v) for k, v in cpu.items() if v}
        best = {k: min(v) for k, v in times.items() if v}
        per_turn = " ".join(f"{a / b:.2f}" for a, b in zip(times["mw"], times["upi"]))
        print(f"{threads} thread(s), tree {size_mw[0]} nodes / {size_mw[1]} decisions: "
              f"mw {med['mw']:.3f} s, upi {med['upi']:.3f} s, mw/upi {med['mw'] / med['upi']:.2f} "
              f"(turns: {per_turn}); processor time mw/upi {cmed['mw'] / cmed['upi']:.2f}; "
              f"best of each mw/upi {best['mw'] / best['upi']:.2f}")
        if args.base_mw:
            per_turn = " ".join(f"{a / b:.3f}" for a, b in zip(times["mw"], times["base"]))
            print(f"  base mw {med['base']:.3f} s, this/base {med['mw'] / med['base']:.3f} (turns: {per_turn}); "
                  f"base mw/upi {med['base'] / med['upi']:.2f}; processor time this/base "
                  f"{cmed['mw'] / cmed['base']:.3f}; best of each this/base {best['mw'] / best['base']:.3f}")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
