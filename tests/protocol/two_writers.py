#!/usr/bin/env python3
"""Two writers on one path: each program's writers raced against each other.

Usage: two_writers.py <kestrivane-upi> <kestrivane-mw> [upi|mw]

Each row of the table runs two copies of a program on one spot, solved to different
iteration counts, so that the file each one writes is known (each first writes it to
a private path). Round after round both are told to write the same path at once,
while a reader thread reads the path over and over. In some rounds one writer is
killed (SIGKILL) a moment after both started, and a fresh copy takes its place.

What every round must show:
- each reply is the writer's ok or the busy error that names the path;
- when the replies are in, the path holds a file of a writer that answered ok (or of
  the killed one, which may have renamed its file before it died), or, when none
  answered ok, the file it held before; no temporary is left beside it, except one a
  killed writer left, which the next write replaces;
- a round without a kill has at least one ok;
- the reader only ever finds one of the complete files at the path.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BUSY = "is being written by another writer; try again"


class Failure(Exception):
    pass


class Program:
    """One copy of a program, set up with its spot; the setup replies are read later."""

    def __init__(self, argv, setup):
        self.setup = setup
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.send(*setup)

    def send(self, *lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines))
        self.proc.stdin.flush()

    def reply(self):
        """The lines of one reply, up to its ok line or its error."""
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise Failure("the program ended; replies so far: %r" % lines)
            line = line.rstrip("\n")
            lines.append(line)
            if line.endswith(" ok!") or line.startswith("ERROR: "):
                return lines

    def ready(self):
        for line in self.setup:
            r = self.reply()
            if not r[-1].endswith(" ok!"):
                raise Failure("setup line %r answered %r" % (line[:60], r))
        return self

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()


class Reader(threading.Thread):
    """Reads the path over and over; notes every read that is none of the valid files."""

    def __init__(self, path, valid):
        super().__init__(daemon=True)
        self.path = path
        self.valid = valid
        self.stopping = False
        self.reads = 0
        self.bad = []

    def run(self):
        while not self.stopping:
            try:
                with open(self.path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                data = None
            self.reads += 1
            if data is None or not any(data == v for v in self.valid):
                self.bad.append("missing" if data is None else "%d bytes" % len(data))
            time.sleep(0.0005)  # leaves the writers and the test's own thread room

    def stop(self):
        self.stopping = True
        self.join()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def parts_in(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".part"))


def run_row(row, program, folder, rng):
    name = row["name"]
    argv = [program]
    path = os.path.join(folder, "shared" + row["ext"])
    spares_needed = row["kills"]
    # Every copy is set up at once; writer A is solved further than the others.
    a = Program(argv, row["setup"] + row["more"])
    others = [Program(argv, row["setup"]) for _ in range(1 + spares_needed)]
    a.ready()
    for p in others:
        p.ready()
    b = others.pop(0)

    def write(p, target):
        p.send(row["command"].format(path=target))

    def answered_ok(p, target, where):
        r = p.reply()
        last = r[-1]
        if last.endswith(" ok!"):
            return True
        if last.startswith("ERROR: ") and last.endswith(target + " " + BUSY):
            return False
        raise Failure("%s: %s answered %r" % (name, where, r))

    # The files each writer writes, and how long one write takes.
    t0 = time.monotonic()
    write(a, os.path.join(folder, "ref_a"))
    if not answered_ok(a, os.path.join(folder, "ref_a"), "the reference of A"):
        raise Failure("no reference")
    duration = time.monotonic() - t0
    write(b, os.path.join(folder, "ref_b"))
    if not answered_ok(b, os.path.join(folder, "ref_b"), "the reference of B"):
        raise Failure("no reference")
    ref = {"a": read_file(os.path.join(folder, "ref_a")), "b": read_file(os.path.join(folder, "ref_b"))}
    if ref["a"] == ref["b"]:
        raise Failure("%s: the two writers write the same file" % name)
    write(a, path)
    if not answered_ok(a, path, "the first write"):
        raise Failure("no first file")

    reader = Reader(path, [ref["a"], ref["b"]])
    reader.start()
    schedule = ["plain"] * row["rounds"] + ["kill"] * row["kills"]
    rng.shuffle(schedule)
    oks = busies = 0
    try:
        for n, kind in enumerate(schedule):
            where = "%s, round %d (%s)" % (name, n, kind)
            before = read_file(path)
            first, second = (a, b) if rng.random() < 0.5 else (b, a)
            write(first, path)
            write(second, path)
            if kind == "plain":
                ok_a = answered_ok(a, path, where + ", writer A")
                ok_b = answered_ok(b, path, where + ", writer B")
                now = read_file(path)
                allowed = [ref[k] for k, ok in (("a", ok_a), ("b", ok_b)) if ok] or [before]
                if not any(now == v for v in allowed):
                    raise Failure("%s: the path holds %s after the replies A %s, B %s" % (
                        where, "A's file" if now == ref["a"] else "B's file" if now == ref["b"] else
                        "%d bytes" % len(now), "ok" if ok_a else "busy", "ok" if ok_b else "busy"))
                if not (ok_a or ok_b):
                    raise Failure("%s: neither writer wrote" % where)
                if parts_in(folder):
                    raise Failure("%s: temporaries left: %s" % (where, parts_in(folder)))
                oks += ok_a + ok_b
                busies += (not ok_a) + (not ok_b)
            else:
                time.sleep(rng.uniform(0, duration * 1.5))
                b.kill()
                ok_a = answered_ok(a, path, where + ", writer A")
                now = read_file(path)
                allowed = [ref["a"], ref["b"]] if ok_a else [before, ref["b"]]
                if not any(now == v for v in allowed):
                    raise Failure("%s: the path holds %d bytes after A answered %s" % (
                        where, len(now), "ok" if ok_a else "busy"))
                # A temporary the killed writer left is replaced by the next write.
                write(a, path)
                if not answered_ok(a, path, where + ", the write after the kill"):
                    raise Failure("%s: the write after the kill found the path busy" % where)
                if read_file(path) != ref["a"] or parts_in(folder):
                    raise Failure("%s: the write after the kill left %s" % (where, parts_in(folder)))
                b = others.pop(0)
    finally:
        reader.stop()
        for p in [a, b] + others:
            p.close()
    if reader.bad:
        raise Failure("%s: the reader found %d cut, empty or missing files in %d reads (first: %s)" % (
            name, len(reader.bad), reader.reads, reader.bad[0]))
    print("ok   %s: %d rounds, %d with a kill; %d ok, %d busy; %d reads" % (
        name, len(schedule), row["kills"], oks, busies, reader.reads))


def upi_rows():
    spot = ["set_board As Kd 7c 2h", "set_pot 100", "set_eff_stack 1000", "add_line 0 0 0 0", "add_line 0 0 50 50",
            "add_line 50 50 0 0", "add_line 50 0", "build_tree", "go 1 step"]
    return [
        {"name": "kestrivane-upi dump_tree", "setup": spot, "more": ["go 1 step"], "ext": ".kvs",
         "command": "dump_tree {path} with_regrets", "rounds": 16, "kills": 4},
        {"name": "kestrivane-upi dump_tree zstd", "setup": spot, "more": ["go 1 step"], "ext": ".kvs",
         "command": "dump_tree {path} with_regrets zstd", "rounds": 8, "kills": 2},
    ]


def mw_rows():
    ones = " ".join(["1"] * 1326)
    common = ["set_players 3", "set_pot 20", "set_stacks 30 60 90"]
    ranges = ["set_range P0 " + ones, "set_range P1 " + ones, "set_range P2 " + ones]
    turn = common + ["set_board Ks7d2c4h"] + ranges + ["set_street 0 bet 1", "set_street 1 bet 1", "build_tree",
                                                       "go 1 steps"]
    river = common + ["set_board Ks7d2c4h9s"] + ranges + ["set_street 0 bet 0.5 1 2", "build_tree", "go 1 steps"]
    return [
        {"name": "kestrivane-mw save_checkpoint (river)", "setup": river, "more": ["go 1 steps"], "ext": ".kvc",
         "command": "save_checkpoint {path}", "rounds": 12, "kills": 3},
        {"name": "kestrivane-mw save_checkpoint (turn, 2 MB)", "setup": turn, "more": ["go 1 steps"], "ext": ".kvc",
         "command": "save_checkpoint {path}", "rounds": 3, "kills": 1},
        {"name": "kestrivane-mw save_strategies", "setup": river, "more": ["go 1 steps"], "ext": ".kvs",
         "command": "save_strategies {path}", "rounds": 8, "kills": 2},
    ]


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    upi, mw = sys.argv[1], sys.argv[2]
    which = sys.argv[3] if len(sys.argv) == 4 else "all"
    rows = []
    if which in ("upi", "all"):
        rows += [(r, upi) for r in upi_rows()]
    if which in ("mw", "all"):
        rows += [(r, mw) for r in mw_rows()]
    seed = int(os.environ.get("KV_TWO_WRITERS_SEED", "0")) or random.randrange(1, 1 << 30)
    rng = random.Random(seed)
    failed = 0
    for row, program in rows:
        folder = tempfile.mkdtemp(prefix="kv_two_writers_")
        start = time.monotonic()
        try:
            run_row(row, program, folder, rng)
            print("     (%.1f s)" % (time.monotonic() - start))
        except Failure as e:
            print("FAIL %s (seed %d)" % (e, seed))
            failed += 1
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
