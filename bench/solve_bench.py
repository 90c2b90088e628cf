#!/usr/bin/env python3
"""Whole-solve benchmark: runs kestrivane-upi on the shipped spots.

Per spot (bench/spots/<name>.txt):
  1. All cores: build the tree, then solve to each exploitability target in turn
     (1 %, 0.5 %, 0.3 % of the starting pot by default) with "set_accuracy" and a
     "go" per target. The solver keeps its state between the go commands, so the
     time to a target is the sum of the reports' times up to that go:
       wall       running time (iterations and exploitability checks)
       solve      solve time (iterations only)
     Iterations per second = iterations / solve time over the whole solve (the
     first iterations also allocate the accumulator rows). Peak
     resident memory is VmHWM of the program once the last target is reached.
  2. Speed-up: a fresh program per thread setting (all cores, then
     KESTRIVANE_THREADS=1) builds the tree, runs a short warm-up ("go 2 step",
     which allocates the accumulator rows) and then "go N step"; the speed-up is
     the ratio of the two step times. N is chosen so that the all-core run takes
     about --speedup-seconds; N over the all-core time is the steady iteration rate.
  3. Memory limit (for the spots named by --bandwidth-spots, the flop by default):
     time per iteration against the time to stream the accumulator bytes
     (tree_stats) once through memory at the copy rate of bandwidth_bench.

  4. CPU time: the speed-up runs also read the program's user + system time over the
     step run (/proc/<pid>/stat); CPU time per iteration on all cores over that on one
     thread shows what the pool burns beyond the work itself (1 = nothing).
  5. --busy: one more all-core step run while a CPU-bound process runs on every
     core; its wall time over the quiet all-core run (2 = a fair share of the cores).

  solve_bench.py                        all three spots
  solve_bench.py --spots river,turn     a subset
  solve_bench.py --json out.json        also write the figures as JSON
  solve_bench.py --against OTHER        OTHER (a kestrivane-upi of another build) and this
                                        program, spot by spot, back to back, in turns
                                        (OTHER, this, OTHER, this for --repeat 2); prints
                                        this program's figures over OTHER's, and checks that
                                        both reach the same EVs and exploitability at the
                                        same iteration counts
"""
from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class UpiError(RuntimeError):
    pass


class Upi:
    """One kestrivane-upi process driven line by line."""

    def __init__(self, program: str, env: dict[str, str]):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1)

    def send(self, line: str) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read_line(self) -> str:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if not line:
            raise UpiError(f"kestrivane-upi ended (status {self.proc.wait()})")
        return line.rstrip("\n")

    def command(self, line: str) -> list[str]:
        """Sends one command and returns its reply lines up to its closing line."""
        self.send(line)
        verb = line.split()[0]
        out = []
        while True:
            reply = self.read_line()
            if reply.startswith("ERROR: "):
                raise UpiError(f"{line[:60]}: {reply}")
            out.append(reply)
            if reply == f"{verb} ok!" or reply.startswith(f"{verb} ok! "):
                return out

    def lines_until(self, line: str, last: str | None = None, count: int | None = None) -> list[str]:
        """Sends a command without an ok line; reads `count` lines or up to `last`."""
        self.send(line)
        out = []
        while True:
            reply = self.read_line()
            if reply.startswith("ERROR: "):
                raise UpiError(f"{line}: {reply}")
            out.append(reply)
            if (last is not None and reply == last) or (count is not None and len(out) == count):
                return out

    def peak_rss_bytes(self) -> int | None:
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for row in f:
                    if row.startswith("VmHWM:"):
                        return int(row.split()[1]) * 1024
        except OSError:
            pass
        return None

    def close(self) -> None:
        try:
            self.send("exit")
            self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired, ValueError):
            self.proc.kill()
            self.proc.wait()


def spot_commands(name: str) -> list[str]:
    path = os.path.join(HERE, "spots", f"{name}.txt")
    with open(path) as f:
        return [ln.rstrip("\n") for ln in f if ln.strip() and not ln.startswith("#")]


def starting_pot(commands: list[str]) -> float:
    for c in commands:
        if c.startswith("set_pot "):
            return sum(float(x) for x in c.split()[1:])
    raise UpiError("spot file has no set_pot line")


def build(upi: Upi, commands: list[str]) -> float:
    for c in commands:
        upi.command(c)
    t0 = time.monotonic()
    upi.command("build_tree")
    return time.monotonic() - t0


def tree_stats(upi: Upi) -> dict[str, int]:
    stats = {}
    for row in upi.lines_until("tree_stats", count=6):
        key, _, value = row.partition(": ")
        m = re.match(r"\d+", value)
        if m:
            stats[key] = int(m.group(0))
    return stats


def report(upi: Upi) -> dict[str, float]:
    """The kept SolveReport of the last go, as numbers."""
    rep = {}
    for row in upi.lines_until("calc_results", last="SOLVER: stopped"):
        key, sep, value = row.partition(": ")
        if not sep:
            continue
        try:
            rep[key] = float(value)
        except ValueError:
            rep[key] = value
    return rep


# The engine the programs are started with: "depth" (KESTRIVANE_ENGINE unset) or "street".
ENGINE = "depth"


def env_with_threads(threads: int | None) -> dict[str, str]:
    env = dict(os.environ)
    env.pop("KESTRIVANE_THREADS", None)
    env.pop("KESTRIVANE_ENGINE", None)
    if ENGINE == "street":
        env["KESTRIVANE_ENGINE"] = "street"
    if threads is not None:
        env["KESTRIVANE_THREADS"] = str(threads)
    return env


def solve_to_targets(program: str, commands: list[str], targets: list[float], max_seconds: float) -> dict:
    pot = starting_pot(commands)
    upi = Upi(program, env_with_threads(None))
    try:
        build_s = build(upi, commands)
        # The street engine has no tree_stats (it refuses the verb).
        stats = tree_stats(upi) if ENGINE == "depth" else {}
        wall = solve = 0.0
        reached = []
        last = {}
        for pct in targets:
            accuracy = pct / 100.0 * pot
            upi.command(f"set_accuracy {accuracy!r}")
            upi.command(f"go {max_seconds:g}")
            last = report(upi)
            wall += last["running time"]
            solve += last["solve time"]
            ok = last["Exploitable for"] <= accuracy
            reached.append({
                "target_pct": pct, "target_chips": accuracy, "reached": ok,
                "wall_s": wall, "solve_s": solve, "iterations": int(last["iterations"]),
                "exploitability": last["Exploitable for"],
            })
            if not ok:
                break
        iterations = int(last.get("iterations", 0))
        return {
            "pot": pot, "build_s": build_s, "tree": stats, "targets": reached,
            "iterations": iterations, "solve_s": solve, "wall_s": wall,
            "iterations_per_s": iterations / solve if solve > 0 else None,
            "peak_rss_bytes": upi.peak_rss_bytes(),
            "ev_oop": last.get("EV OOP"), "ev_ip": last.get("EV IP"),
        }
    finally:
        upi.close()


def cpu_seconds(pid: int) -> float | None:
    """User + system time of a running process so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def step_run(program: str, commands: list[str], threads: int | None, steps: int) -> dict:
    """Wall time (the report's running time) and CPU time of "go N step" after a warm-up."""
    upi = Upi(program, env_with_threads(threads))
    try:
        build(upi, commands)
        upi.command("go 2 step")
        c0 = cpu_seconds(upi.proc.pid)
        upi.command(f"go {steps} step")
        c1 = cpu_seconds(upi.proc.pid)
        wall = report(upi)["running time"]
        return {"wall_s": wall, "cpu_s": (c1 - c0) if c0 is not None and c1 is not None else None}
    finally:
        upi.close()


def step_time(program: str, commands: list[str], threads: int | None, steps: int) -> float:
    return step_run(program, commands, threads, steps)["wall_s"]


class BusyCores:
    """One CPU-bound process per core while the block runs."""

    def __enter__(self):
        n = os.cpu_count() or 1
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def copy_bandwidth(bandwidth_bench: str) -> float | None:
    """Best copy rate (bytes copied per second) of bandwidth_bench over its thread counts and
    three repetitions: the least disturbed figure on a machine that also runs other work."""
    if not os.path.exists(bandwidth_bench):
        return None
    out = subprocess.run([bandwidth_bench, "--benchmark_format=json", "--benchmark_repetitions=3"],
                         capture_output=True, text=True, check=True).stdout
    rates = [b["bytes_per_second"] for b in json.loads(out)["benchmarks"]
             if "bytes_per_second" in b and b.get("run_type", "iteration") == "iteration"]
    return max(rates) if rates else None


def default_threads(upi_program: str) -> int | None:
    """The worker count the programs start with when KESTRIVANE_THREADS is unset (the
    cores this process may run on: affinity, control-group CPU quota, physical cores).
    The heads-up protocol does not report it (tree_stats has a fixed set of lines), so
    it is read from the three-way program beside it, which shares the pool: its
    count_tree detail prints the "threads" it sizes the estimate for."""
    mw = os.path.join(os.path.dirname(upi_program), "kestrivane-mw")
    if not os.path.exists(mw):
        return None
    env = env_with_threads(None)
    ones = " ".join(["1"] * 1326)
    script = "\n".join(["set_players 2", "set_pot 10", "set_stacks 20 20", "set_board AcKd7h2s9c",
                        "set_bb 1", "set_street 0 bet 1 raise 1 cap 1", f"set_range P0 {ones}",
                        f"set_range P1 {ones}", "count_tree detail", "exit", ""])
    try:
        out = subprocess.run([mw], input=script, capture_output=True, text=True, env=env, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for row in out.splitlines():
        if row.startswith("threads "):
            try:
                return int(row.split()[1])
            except ValueError:
                return None
    return None


def machine_info(program: str | None = None) -> dict:
    info = {"nproc": os.cpu_count()}
    try:
        info["affinity_cpus"] = len(os.sched_getaffinity(0))
    except OSError:
        pass
    if program is not None:
        info["default_threads"] = default_threads(program)
    try:
        with open("/proc/cpuinfo") as f:
            for row in f:
                if row.startswith("model name"):
                    info["cpu"] = row.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            for row in f:
                if row.startswith("MemTotal:"):
                    info["memory_gib"] = round(int(row.split()[1]) / 2**20, 1)
        with open("/proc/loadavg") as f:
            info["load_average_at_start"] = float(f.read().split()[0])
    except OSError:
        pass
    return info


def fmt_bytes(n: int | None) -> str:
    if n is None:
        return "-"
    return f"{n / 2**10:,.0f} KiB" if n < 2**20 else f"{n / 2**20:,.1f} MiB"


def fmt_s(x: float | None) -> str:
    return "-" if x is None else (f"{x:.2f} s" if x < 100 else f"{x:.0f} s")


def print_spot(name: str, r: dict) -> None:
    t = r["tree"]
    print(f"== {name}: {t.get('nodes', '?')} nodes, {t.get('decision_nodes', '?')} decision nodes, "
          f"accumulators {fmt_bytes(t.get('accumulator_bytes'))}, pot {r['pot']:g}, "
          f"build {r['build_s']:.2f} s")
    ips = r["iterations_per_s"]
    steady = r.get("speedup", {}).get("iterations_per_s")
    print("   iterations per second (all cores): "
          + (f"{ips:.2f} over the solve" if ips else "-")
          + (f", {steady:.2f} in the step run after the warm-up" if steady else ""))
    for x in r["targets"]:
        mark = "" if x["reached"] else f"  NOT REACHED (exploitability {x['exploitability']:g})"
        print(f"   to {x['target_pct']:g} % of the pot ({x['target_chips']:.4g} chips): {fmt_s(x['wall_s'])} "
              f"wall, {fmt_s(x['solve_s'])} iterating, {x['iterations']} iterations{mark}")
    rss = r["peak_rss_bytes"]
    print(f"   peak resident memory: {rss / 2**20:.0f} MiB" if rss else "   peak resident memory: -")
    if "speedup" in r:
        s = r["speedup"]
        print(f"   speed-up all cores / 1 thread: {s['ratio']:.2f}x "
              f"({s['steps']} iterations: {s['all_s']:.2f} s against {s['one_s']:.2f} s)")
        if s.get("cpu_ratio") is not None:
            print(f"   CPU time per iteration, all cores over one thread: {s['cpu_ratio']:.2f}")
        if s.get("busy_ratio") is not None:
            print(f"   all cores beside a busy process on every core: {s['busy_s']:.2f} s ({s['busy_ratio']:.2f}x)")
    if "memory_limit" in r:
        m = r["memory_limit"]
        print(f"   time per iteration {m['iteration_s'] * 1e3:.1f} ms; streaming the accumulators once at "
              f"{m['copy_bytes_per_s'] / 1e9:.1f} GB/s takes {m['stream_s'] * 1e3:.1f} ms: ratio {m['ratio']:.1f}")


def markdown(machine: dict, results: dict) -> str:
    """The figures as the tables of bench/README.md."""
    out = ["| spot | nodes | accumulators | iterations/s (solve; steady) | to 1 % | to 0.5 % | to 0.3 % "
           "| peak RSS | speed-up (1 thread -> all) |",
           "|---|---|---|---|---|---|---|---|---|"]
    for name, r in results.items():
        t = r["tree"]
        to = {x["target_pct"]: x for x in r["targets"]}

        def cell(p: float) -> str:
            x = to.get(p)
            if x is None or not x["reached"]:
                return "not reached"
            return f"{fmt_s(x['wall_s'])} ({x['iterations']} it.)"
        sp = r.get("speedup", {})
        ips = r["iterations_per_s"]
        steady = sp.get("iterations_per_s")
        rss = r["peak_rss_bytes"]
        def num(x: float | None, form: str, unit: str = "") -> str:
            if x is None:
                return "-"
            return format(x, ",.0f" if form == "rate" and x >= 100 else ".3g" if form == "rate" else form) + unit
        out.append(f"| {name} | {t.get('nodes', 0):,} | {fmt_bytes(t.get('accumulator_bytes'))} | "
                   f"{num(ips, 'rate')}; {num(steady, 'rate')} | {cell(1.0)} | {cell(0.5)} | {cell(0.3)} | "
                   f"{num(rss and rss / 2**20, ',.0f', ' MiB')} | {num(sp.get('ratio'), '.2f', 'x')} |")
    for name, r in results.items():
        m = r.get("memory_limit")
        if m:
            out.append("")
            out.append(f"{name}: {m['iteration_s'] * 1e3:.0f} ms per iteration; the {m['accumulator_bytes'] / 2**20:,.0f} MiB "
                       f"of accumulators stream once through memory in {m['stream_s'] * 1e3:.1f} ms at the copy rate "
                       f"of {m['copy_bytes_per_s'] / 1e9:.1f} GB/s: ratio {m['ratio']:.0f}.")
    return "\n".join(out) + "\n"


def speedup(program: str, commands: list[str], steps: int, busy: bool) -> dict:
    """Step runs on all cores and on one thread (and on all cores beside busy cores)."""
    al = step_run(program, commands, None, steps)
    one = step_run(program, commands, 1, steps)
    all_s, one_s = al["wall_s"], one["wall_s"]
    out = {"steps": steps, "all_s": all_s, "one_s": one_s,
           "ratio": one_s / all_s if all_s > 0 else None,
           "iterations_per_s": steps / all_s if all_s > 0 else None,
           "all_cpu_s": al["cpu_s"], "one_cpu_s": one["cpu_s"],
           "cpu_ratio": al["cpu_s"] / one["cpu_s"] if al["cpu_s"] and one["cpu_s"] else None}
    if busy:
        with BusyCores():
            b = step_run(program, commands, None, steps)
        out["busy_s"] = b["wall_s"]
        out["busy_ratio"] = b["wall_s"] / all_s if all_s > 0 else None
    return out


def ratio(a: float | None, b: float | None) -> float | None:
    return a / b if a is not None and b is not None and b > 0 else None


def against(args, targets: list[float]) -> int:
    """This program against another build's, spot by spot, in turns."""
    progs = {"other": args.against, "this": args.program}
    machine = machine_info(args.program)
    print("machine: " + ", ".join(f"{k} {v}" for k, v in machine.items()))
    print(f"default pool: {machine.get('default_threads', '?')} threads (KESTRIVANE_THREADS unset; the cores "
          "this process may run on)")
    print(f"this: {args.program}\nother: {args.against}")
    results = {}
    agree = True
    for name in filter(None, args.spots.split(",")):
        commands = spot_commands(name)
        runs = {"other": [], "this": []}
        for _ in range(args.repeat):
            for who in ("other", "this"):
                runs[who].append(solve_to_targets(progs[who], commands, targets, args.max_seconds))
        r = {w: runs[w][-1] for w in runs}
        pot = r["this"]["pot"]
        print(f"== {name} (pot {pot:g}; figures: this / other; medians of {args.repeat} turns)")

        def med(xs):
            xs = sorted(x for x in xs if x is not None)
            return xs[len(xs) // 2] if xs else None
        spot = {"targets": [], "runs": runs}
        for i, pct in enumerate(targets):
            xs = {w: [run["targets"][i] if i < len(run["targets"]) else None for run in runs[w]] for w in runs}
            if any(x is None or not x["reached"] for w in xs for x in xs[w]):
                print(f"   to {pct:g} %: not reached by both")
                continue
            wall = {w: med([x["wall_s"] for x in xs[w]]) for w in xs}
            it = {w: xs[w][-1]["iterations"] for w in xs}
            row = {"target_pct": pct, "this_s": wall["this"], "other_s": wall["other"],
                   "time_ratio": ratio(wall["this"], wall["other"]), "this_iterations": it["this"],
                   "other_iterations": it["other"]}
            spot["targets"].append(row)
            print(f"   to {pct:g} %: {fmt_s(wall['this'])} / {fmt_s(wall['other'])} = {row['time_ratio']:.3f}; "
                  f"iterations {it['this']} / {it['other']}")
        rss = {w: med([run["peak_rss_bytes"] for run in runs[w]]) for w in runs}
        spot["rss_ratio"] = ratio(rss["this"], rss["other"])
        if spot["rss_ratio"] is not None:
            print(f"   peak resident memory: {rss['this'] / 2**20:.1f} / {rss['other'] / 2**20:.1f} MiB "
                  f"= {spot['rss_ratio']:.3f}")
        # The same solve: EVs and exploitability at equal iteration counts.
        a, b = r["this"], r["other"]
        if a["iterations"] == b["iterations"]:
            diffs = [abs(a[k] - b[k]) for k in ("ev_oop", "ev_ip") if a.get(k) is not None and b.get(k) is not None]
            diffs.append(abs(a["targets"][-1]["exploitability"] - b["targets"][-1]["exploitability"]))
            worst = max(diffs) / pot * 100
            spot["largest_difference_pct_of_pot"] = worst
            same = worst <= 0.01
            agree = agree and same
            print(f"   at {a['iterations']} iterations: EVs and exploitability differ by at most {worst:.2g} % "
                  f"of the pot ({'agree' if same else 'DIFFER'})")
        else:
            agree = False
            print(f"   iteration counts differ: {a['iterations']} / {b['iterations']}")
        if not args.no_speedup and b["iterations_per_s"]:
            steps = max(4, round(b["iterations_per_s"] * args.speedup_seconds))
            sp = {w: speedup(progs[w], commands, steps, args.busy) for w in ("other", "this")}
            spot["speedup"] = sp
            for w in ("this", "other"):
                s = sp[w]
                line = (f"   {w}: {steps} iterations {s['all_s']:.2f} s on all cores, {s['one_s']:.2f} s on one "
                        f"thread: speed-up {s['ratio']:.2f}x")
                if s["cpu_ratio"] is not None:
                    line += f"; CPU time per iteration all cores / one thread {s['cpu_ratio']:.2f}"
                if "busy_ratio" in s:
                    line += f"; beside busy cores {s['busy_s']:.2f} s ({s['busy_ratio']:.2f}x)"
                print(line)
            print(f"   step time on all cores: {ratio(sp['this']['all_s'], sp['other']['all_s']):.3f}, "
                  f"on one thread: {ratio(sp['this']['one_s'], sp['other']['one_s']):.3f}")
        results[name] = spot
        sys.stdout.flush()
    if args.json:
        with open(args.json + ".part", "w") as f:
            json.dump({"machine": machine, "against": progs, "spots": results}, f, indent=1)
        os.replace(args.json + ".part", args.json)
    return 0 if agree else 3


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(ROOT, "build-bench", "kestrivane-upi"))
    ap.add_argument("--bandwidth-bench", default=None,
                    help="bandwidth_bench program (default: bench/bandwidth_bench beside the program)")
    ap.add_argument("--spots", default="river,turn,flop")
    ap.add_argument("--targets", default="1,0.5,0.3", help="exploitability targets, percent of the pot")
    ap.add_argument("--max-seconds", type=float, default=1800, help="time limit of each go")
    ap.add_argument("--speedup-seconds", type=float, default=20,
                    help="length of the all-core step run of the speed-up measure")
    ap.add_argument("--no-speedup", action="store_true")
    ap.add_argument("--bandwidth-spots", default="flop")
    ap.add_argument("--json", help="write the figures to this file as well")
    ap.add_argument("--against", help="kestrivane-upi of another build: measure both, back to back")
    ap.add_argument("--repeat", type=int, default=1, help="turns of each program per spot (with --against)")
    ap.add_argument("--busy", action="store_true",
                    help="also time the all-core step run beside a CPU-bound process on every core")
    ap.add_argument("--markdown", help="write the figures as the tables of bench/README.md")
    ap.add_argument("--engine", choices=["depth", "street"], default="depth",
                    help="solver engine of the programs (street: KESTRIVANE_ENGINE=street)")
    args = ap.parse_args()
    global ENGINE
    ENGINE = args.engine

    if not os.path.exists(args.program):
        print(f"solve_bench: no program at {args.program} (build kestrivane-upi first)", file=sys.stderr)
        return 2
    bw_bench = args.bandwidth_bench or os.path.join(os.path.dirname(args.program), "bench", "bandwidth_bench")
    targets = [float(x) for x in args.targets.split(",")]
    if args.against:
        if not os.path.exists(args.against):
            print(f"solve_bench: no program at {args.against}", file=sys.stderr)
            return 2
        return against(args, targets)
    bw_spots = set(filter(None, args.bandwidth_spots.split(",")))
    bandwidth = None
    results = {}
    machine = machine_info(args.program)
    print("machine: " + ", ".join(f"{k} {v}" for k, v in machine.items()))
    print(f"default pool: {machine.get('default_threads', '?')} threads (KESTRIVANE_THREADS unset; the cores "
          "this process may run on)")
    for name in filter(None, args.spots.split(",")):
        commands = spot_commands(name)
        r = solve_to_targets(args.program, commands, targets, args.max_seconds)
        if not args.no_speedup and r["iterations_per_s"]:
            steps = max(4, round(r["iterations_per_s"] * args.speedup_seconds))
            r["speedup"] = speedup(args.program, commands, steps, args.busy)
        if name in bw_spots and r["iterations_per_s"]:
            if bandwidth is None:
                bandwidth = copy_bandwidth(bw_bench)
            if bandwidth:
                acc = r["tree"].get("accumulator_bytes", 0)
                it = (r["speedup"]["all_s"] / r["speedup"]["steps"]) if "speedup" in r else 1 / r["iterations_per_s"]
                stream = acc / bandwidth
                r["memory_limit"] = {"iteration_s": it, "accumulator_bytes": acc, "copy_bytes_per_s": bandwidth,
                                     "stream_s": stream, "ratio": it / stream if stream > 0 else None}
        results[name] = r
        print_spot(name, r)
        sys.stdout.flush()
    try:
        with open("/proc/loadavg") as f:
            machine["load_average_at_end"] = float(f.read().split()[0])
    except OSError:
        pass
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown(machine, results))
    if args.json:
        with open(args.json + ".part", "w") as f:
            json.dump({"machine": machine, "spots": results}, f, indent=1)
        os.replace(args.json + ".part", args.json)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except UpiError as e:
        print(f"solve_bench: {e}", file=sys.stderr)
        sys.exit(1)
