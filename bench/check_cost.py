#!/usr/bin/env python3
"""The time of a solve's measurement, this build against another, in one run.

    python3 bench/check_cost.py SPOT_FILE --program P --against Q [--threads 4]
                                [--warmup 20] [--rounds 8]

SPOT_FILE holds kestrivane-upi commands up to build_tree. Each program builds the tree
in its own process and runs "go WARMUP step"; then, in turns, each runs "go 1 step"
and reads its report, `--rounds` times. A stepped go leaves its measurement (both
players' best responses and values, one walk each) until the report is read: the
report's "convergence checks" line is that measurement's wall time (printed to the
millisecond, so take a spot whose check lasts far longer), "check processor time" the
processor time of reading the report (all threads, waiting workers' spins included;
far less sensitive than the wall to other programs on a shared machine, with a
resolution of 10 ms), and the go's own wall and processor time hold the iteration. Prints the medians and the sums
per program and the ratios this / other, and whether both programs reported the same
exploitability and EVs at every step (they run the same iterations).
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import solve_bench as sb  # noqa: E402
from step_cost import read_spot  # noqa: E402

KEYS = ("EV OOP", "EV IP", "Exploitable for", "iterations")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("spot")
    ap.add_argument("--program", required=True)
    ap.add_argument("--against", required=True)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=8)
    args = ap.parse_args()
    commands = read_spot(args.spot)
    progs = {"this": args.program, "other": args.against}
    upis = {}
    try:
        for k, p in progs.items():
            u = sb.Upi(p, sb.env_with_threads(args.threads))
            for c in commands:
                u.command(c)
            u.command("build_tree")
            u.command(f"go {args.warmup} step")
            upis[k] = u
        runs = {k: [] for k in progs}
        same = True
        for _ in range(args.rounds):
            got = {}
            for k in progs:
                t0 = time.monotonic()
                c0 = sb.cpu_seconds(upis[k].proc.pid)
                upis[k].command("go 1 step")
                wall = time.monotonic() - t0
                cpu = sb.cpu_seconds(upis[k].proc.pid) - c0
                c1 = sb.cpu_seconds(upis[k].proc.pid)
                r = sb.report(upis[k])
                check_cpu = sb.cpu_seconds(upis[k].proc.pid) - c1
                runs[k].append((r["convergence checks"], wall, cpu, check_cpu))
                got[k] = tuple(r.get(x) for x in KEYS)
            same = same and got["this"] == got["other"]
    finally:
        for u in upis.values():
            u.close()
    print(f"spot {os.path.basename(args.spot)}, threads {args.threads}, go {args.warmup} step then "
          f"{args.rounds} x go 1 step per program, in turns")
    med = {k: [statistics.median(x[i] for x in runs[k]) for i in range(4)] for k in progs}
    for k, p in progs.items():
        c, w, u, cu = med[k]
        print(f"{k}: {p}\n   check {c * 1e3:8.1f} ms (processor time {cu * 1e3:8.1f} ms), go 1 step wall "
              f"{w * 1e3:8.1f} ms, processor time {u * 1e3:8.1f} ms")
    names = ("check", "wall", "processor time", "check processor time")
    print("this / other: " + ", ".join(f"{n} {med['this'][i] / med['other'][i]:.3f}" for i, n in enumerate(names)
                                       if med["other"][i] > 0))
    tot = {k: [sum(x[i] for x in runs[k]) for i in range(4)] for k in progs}
    print("this / other, sums over the rounds: " +
          ", ".join(f"{n} {tot['this'][i] / tot['other'][i]:.3f}" for i, n in enumerate(names) if tot["other"][i] > 0))
    print("same reports at every step:", "yes" if same else "NO")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
