#!/usr/bin/env python3
"""What a go costs beyond its iterations: N x "go 1 step" against one "go N step".

    python3 bench/step_cost.py SPOT_FILE [--program P] [--against Q] [--threads 1]
                               [--steps 20] [--repeat 3]

SPOT_FILE holds kestrivane-upi commands up to build_tree (bench/spots/*.txt, or any
file in that form). Each program builds the tree in a fresh process, runs "go 2 step"
(the first rows are allocated then), and then, in turns, N single-step gos and one go
of N steps, `--repeat` times. Per program it prints the medians of:

  wall      the time from sending the go to its closing line, seen by this driver
  read      wall plus the time of the calc_results that reads each go's report
  running   the sum of the reports' running time (the go's own timer)
  solve     the sum of the reports' solve time (running time less the measurements)

and the ratio of the N single steps over the N-step go. Every report holds the
solve's exploitability and values, measured once per go: a stepped go leaves that
measurement until its report is read (or the solver is about to change), so "wall"
holds the iterations of a go whose report nobody reads, and "read" what a caller
pays that reads every report; with --no-read the reports of the single steps are
not read at all (only the last one, for "running" and "solve"), as a caller that
steps the solve without looking between the steps.
With --against, both programs run in turns, and the figures of this program over the
other's are printed too.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import solve_bench as sb  # noqa: E402


def read_spot(path: str) -> list[str]:
    with open(path) as f:
        return [ln.rstrip("\n") for ln in f if ln.strip() and not ln.startswith("#")]


class Stepper:
    def __init__(self, program: str, commands: list[str], threads: int | None):
        self.upi = sb.Upi(program, sb.env_with_threads(threads))
        for c in commands:
            self.upi.command(c)
        self.upi.command("build_tree")
        self.upi.command("go 2 step")

    def go(self, n: int, read: bool = True) -> tuple[float, float, float, float]:
        t0 = time.monotonic()
        self.upi.command(f"go {n} step")
        wall = time.monotonic() - t0
        if not read:
            return wall, wall, 0.0, 0.0
        r = sb.report(self.upi)
        with_read = time.monotonic() - t0
        return wall, with_read, r["running time"], r["solve time"]

    def singles_and_batch(self, n: int, read: bool = True) -> dict:
        singles = [self.go(1, read or i == n - 1) for i in range(n)]
        batch = self.go(n)
        out = {}
        for i, key in enumerate(KEYS):
            if not read and key in ("running", "solve"):
                out[key] = {"singles": None, "batch": None, "ratio": None}
                continue
            s = sum(x[i] for x in singles)
            out[key] = {"singles": s, "batch": batch[i], "ratio": s / batch[i] if batch[i] > 0 else None}
        return out

    def close(self):
        self.upi.close()


KEYS = ("wall", "read", "running", "solve")


def med(runs: list[dict], key: str, part: str) -> float | None:
    xs = [r[key][part] for r in runs if r[key][part] is not None]
    return statistics.median(xs) if xs else None


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("spot")
    ap.add_argument("--program", default=os.path.join(sb.ROOT, "build-bench", "kestrivane-upi"))
    ap.add_argument("--against")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-read", action="store_true", help="read only the last single step's report")
    args = ap.parse_args()
    commands = read_spot(args.spot)
    progs = {"this": args.program}
    if args.against:
        progs["other"] = args.against
    steppers = {k: Stepper(p, commands, args.threads) for k, p in progs.items()}
    runs: dict[str, list[dict]] = {k: [] for k in progs}
    try:
        for _ in range(args.repeat):
            for k in progs:
                runs[k].append(steppers[k].singles_and_batch(args.steps, not args.no_read))
    finally:
        for s in steppers.values():
            s.close()
    n = args.steps
    print(f"spot {os.path.basename(args.spot)}, threads {args.threads}, {n} x go 1 step against go {n} step, "
          f"medians of {args.repeat} turns{', single steps unread' if args.no_read else ''}")
    for k, p in progs.items():
        print(f"{k}: {p}")
        for key in KEYS:
            s, b, r = med(runs[k], key, "singles"), med(runs[k], key, "batch"), med(runs[k], key, "ratio")
            if s is None or b is None or r is None:
                continue
            print(f"   {key:8s} {n} singles {s * 1e3:8.1f} ms ({s / n * 1e3:6.2f} per go), go {n} step "
                  f"{b * 1e3:8.1f} ms ({b / n * 1e3:6.2f} per iteration): ratio {r:.3f}")
    if args.against:
        for key in KEYS:
            a = med(runs["this"], key, "singles")
            b = med(runs["other"], key, "singles")
            c = med(runs["this"], key, "batch")
            d = med(runs["other"], key, "batch")
            if None in (a, b, c, d):
                continue
            print(f"this / other, {key}: singles {a / b:.3f}, go {n} step {c / d:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
