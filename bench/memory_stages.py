#!/usr/bin/env python3
"""Where kestrivane-upi's resident memory goes, stage by stage.

    python3 bench/memory_stages.py SPOT_FILE [--program P] [--threads N] [--steps 30]
                                   [--no-isomorphism]

SPOT_FILE holds kestrivane-upi commands up to build_tree. The program loads it, builds
the tree (with set_isomorphism 1 unless --no-isomorphism), runs "go 1 step", reads the
report, runs "go STEPS step" and reads the report again. After each stage it prints
the process's resident set (VmRSS), its peak so far (VmHWM) and the resident set's two
parts: anonymous memory (RssAnon: the heap, stacks, written pages of the libraries)
and pages of mapped files (RssFile: the program and its shared libraries). At the end
it prints the resident and written ("dirty") kilobytes of each mapping, summed by file.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STATUS_KEYS = ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads")


def status(pid: int) -> dict[str, str]:
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for row in f:
            key, _, value = row.partition(":")
            if key in STATUS_KEYS:
                out[key] = value.strip()
    return out


def mappings(pid: int) -> list[tuple[int, int, str]]:
    """(resident kB, dirty kB, file) summed per file; anonymous mappings as "[anonymous]"."""
    rss: dict[str, int] = {}
    dirty: dict[str, int] = {}
    name = "[anonymous]"
    with open(f"/proc/{pid}/smaps") as f:
        for row in f:
            parts = row.split()
            if not parts:
                continue
            if not parts[0].endswith(":") and "-" in parts[0]:
                name = parts[5] if len(parts) > 5 else "[anonymous]"
                rss.setdefault(name, 0)
                dirty.setdefault(name, 0)
            elif parts[0] == "Rss:":
                rss[name] += int(parts[1])
            elif parts[0] == "Private_Dirty:":
                dirty[name] += int(parts[1])
    return sorted(((rss[n], dirty[n], n) for n in rss if rss[n] > 0), reverse=True)


class Program:
    def __init__(self, path: str, threads: int | None):
        env = dict(os.environ)
        if threads is not None:
            env["KESTRIVANE_THREADS"] = str(threads)
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                     bufsize=1)

    def command(self, line: str, last: str | None = None) -> list[str]:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        end = last or line.split()[0] + " ok!"
        out = []
        while True:
            row = self.proc.stdout.readline()
            if not row:
                sys.exit(f"the program ended after: {line[:80]}")
            row = row.rstrip("\n")
            if row.startswith("ERROR"):
                sys.exit(f"{line[:80]}: {row}")
            out.append(row)
            if row == end:
                return out

    def show(self, stage: str) -> None:
        st = status(self.proc.pid)
        print(f"{stage:22s}" + "  ".join(f"{k} {st.get(k, '?')}" for k in STATUS_KEYS), flush=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("spot")
    ap.add_argument("--program", default=os.path.join(HERE, "..", "build", "kestrivane-upi"))
    ap.add_argument("--threads", type=int)
    ap.add_argument("--steps", type=int, default=30)
    ap.add_argument("--no-isomorphism", action="store_true")
    a = ap.parse_args()

    prog = Program(a.program, a.threads)
    prog.show("start")
    with open(a.spot) as f:
        for row in f:
            if row.strip() and not row.startswith("#"):
                prog.command(row.strip())
    prog.show("spot loaded")
    if not a.no_isomorphism:
        prog.command("set_isomorphism 1")
    prog.command("build_tree")
    prog.show("tree built")
    prog.command("go 1 step")
    prog.show("go 1 step")
    prog.command("calc_results", last="SOLVER: stopped")
    prog.show("report read")
    prog.command(f"go {a.steps} step")
    prog.show(f"go {a.steps} step")
    prog.command("calc_results", last="SOLVER: stopped")
    prog.show("report read")
    print("resident kB, written kB, mapping:")
    for rss, dirty, name in mappings(prog.proc.pid):
        print(f"{rss:9d} {dirty:9d}  {name}")
    prog.proc.stdin.write("exit\n")
    prog.proc.stdin.flush()
    prog.proc.wait()


if __name__ == "__main__":
    main()
