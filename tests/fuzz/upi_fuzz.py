#!/usr/bin/env python3
"""A grammar fuzzer for the heads-up line protocol.

Usage: upi_fuzz.py <kestrivane-upi> [--seconds N] [--jobs J] [--seed S] [--out DIR]

Generates sessions of plausible and hostile command lines (spots with random
boards, ranges, pots and betting lines; every verb with good, odd and hostile
arguments; number texts such as nan, inf, 1e400 and 1e308 pairs; paths that are
empty, hold a NUL byte, name a FIFO, a directory or a device), runs each through
the program and checks that:
  - the program ends with status 0 and writes no sanitizer report;
  - it finishes within the session's time limit (no hang);
  - every reply is well formed: one "ERROR: ..." line, or lines ending with the
    verb's "ok!" line (verbs that print values and have no ok line excepted);
  - no reply other than an error reports a value that is not a number: no "NaN"
    and no infinity in reports, statistics and schedules, and no infinity in the
    per-combination lines (whose "nan" fills combinations outside the range).
Solves that would run without end are stopped through the stop file, which a
watchdog creates while the session runs. A failing session is written to the
output directory with its reason; the exit status is 1 when any session failed.
"""

import argparse
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

MARK = "@@reply-end@@"
RANKS = "23456789TJQKA"
SUITS = "cdhs"
SESSION_SECONDS = 90

NUMBERS_GOOD = ["0", "1", "2", "5", "10", "50", "100", "0.5", "2.5", "1e3", "+7", "100.0"]
NUMBERS_ODD = ["-1", "-0", "1e18", "1e19", "-1e19", "1e308", "1e400", "-1e400", "1e-320", "nan", "NaN", "inf",
               "-inf", "Infinity", "abc", "1,5", "0x10", "1e", ".", "--5", "99999999999999999999999",
               "\u00a05", "5\u2028"]
VERBS = ["go", "finish", "set_finish", "build_tree", "dump_tree", "load_tree", "load_turn", "show_turn_block",
         "set_strategy", "lock_node", "unlock_node", "disable_action", "enable_actions", "set_boundary_ev",
         "resolve_subtree", "tree_stats", "free_tree", "is_tree_present", "show_node", "show_children",
         "show_strategy", "show_range", "show_range_exact", "calc_ev", "calc_ev_exact", "calc_br", "calc_never_br",
         "calc_action_ev", "calc_equity", "calc_results", "wait_for_solver", "dump_lines", "dump_aggregates",
         "set_board", "set_range", "add_line", "remove_line", "clear_lines", "set_pot", "set_eff_stack", "set_rake",
         "set_accuracy", "set_rbp", "set_isomorphism", "set_dump_ev", "set_end_string", "set_progress",
         "set_checkpoint", "set_dcfr_schedule", "show_dcfr_schedule", "set_cap", "visits_report",
         "sparsity_report", "is_ready", "exit", "quit"]
# Verbs whose successful reply has no closing ok line.
NO_OK_LINE = {"show_turn_block", "tree_stats", "is_tree_present", "show_node", "show_children", "show_strategy",
              "show_range", "show_range_exact", "calc_ev", "calc_ev_exact", "calc_br", "calc_never_br",
              "calc_action_ev", "calc_equity", "calc_results", "show_dcfr_schedule"}
# Verbs whose reply lines are per-combination values (a "nan" fills combinations
# outside the range there).
COMBO_VERBS = {"show_strategy", "show_range", "show_range_exact", "calc_ev", "calc_ev_exact", "calc_br",
               "calc_never_br", "calc_action_ev", "calc_equity"}
NODE_VERBS_POS = ["show_range", "show_range_exact", "calc_ev", "calc_ev_exact", "calc_br", "calc_never_br",
                  "calc_action_ev", "calc_equity"]


def card_text(c):
    return RANKS[c // 4] + SUITS[c % 4]


class Session:
    """Builds one session's lines."""

    def __init__(self, rng, workdir):
        self.r = rng
        self.dir = workdir
        self.lines = []
        self.board = []
        self.stack = 100
        self.unbounded = False  # a solve that only the stop file ends

    def num(self, hostile=0.2):
        if self.r.random() < hostile:
            return self.r.choice(NUMBERS_ODD)
        return self.r.choice(NUMBERS_GOOD)

    def path(self):
        r = self.r.random()
        if r < 0.55:
            return os.path.join(self.dir, self.r.choice(["p.txt", "cp.kvs", "save.kvs", "lines.txt", "sub/x.kvs"]))
        return self.r.choice([os.path.join(self.dir, "fifo"), os.path.join(self.dir, "dir"),
                              os.path.join(self.dir, "null"), os.path.join(self.dir, "link"),
                              os.path.join(self.dir, "dangling"), '""',
                              '"' + os.path.join(self.dir, "a b.txt") + '"', "a\x00b", '"unterminated',
                              os.path.join(self.dir, "garbage.kvs"), os.path.join(self.dir, "missing/deeper/f")])

    def new_board(self):
        n = self.r.choice([3, 4, 4, 5, 5, 5])
        self.board = self.r.sample(range(52), n)
        return " ".join(card_text(c) for c in self.board)

    def range_text(self):
        kind = self.r.random()
        w = []
        for _ in range(1326):
            if kind < 0.4:
                w.append("1")
            elif kind < 0.8:
                w.append(self.r.choice(["0", "0", "0", "0", "1", "0.5", "0.25"]))
            else:
                w.append(self.r.choice(["0", "1", "1000000", "1e7", "1e38", "-1", "nan", "inf", "-inf", "0.001"]))
        if self.r.random() < 0.05:
            w = w[: self.r.randrange(1326)]
        if self.r.random() < 0.03:
            w[self.r.randrange(len(w) or 1) if w else 0:] = ["x"]
        return " ".join(w)

    def betting_line(self):
        # Cumulative totals street by street: check-check, bet-call, bet-fold, bet-raise-call.
        streets = 6 - max(3, len(self.board) or 5)
        totals = []
        c = 0
        for _ in range(max(1, streets)):
            pattern = self.r.choice(["xx", "bc", "bf", "brc", "xbc", "xbf"])
            bet = c + self.r.choice([10, 25, 50, 100, self.stack])
            if pattern == "xx":
                totals += [c, c]
            elif pattern == "bc":
                totals += [bet, bet]
                c = bet
            elif pattern == "bf":
                totals += [bet, c]
                return totals
            elif pattern == "brc":
                raise_to = bet + (bet - c) * self.r.choice([1, 2, 3])
                totals += [bet, raise_to, raise_to]
                c = raise_to
            elif pattern == "xbc":
                totals += [c, bet, bet]
                c = bet
            else:
                totals += [c, bet, c]
                return totals
        if self.r.random() < 0.1:
            totals[self.r.randrange(len(totals))] = self.r.choice([-5, 10**19, 3.5])
        return totals

    def node(self):
        steps = ["r:0"]
        for _ in range(self.r.randrange(5)):
            steps.append(self.r.choice(["c", "f", "b10", "b25", "b50", "b100", "b" + str(self.stack),
                                        card_text(self.r.randrange(52)), "x", "b-5", ""]))
        text = ":".join(steps)
        if self.r.random() < 0.05:
            text = self.r.choice(["", "r", "r:1", "r:0::", "0:r", "r:0:" + "c" * 200])
        return text

    def spot(self):
        self.stack = self.r.choice([100, 200, 1000])
        out = ["set_board " + self.new_board(), "set_pot " + self.r.choice(["10", "100", "20 5"]),
               "set_eff_stack " + str(self.stack)]
        if len(self.board) == 3:
            # Flop spots stay small under the sanitizers: narrow ranges.
            for pos in ("OOP", "IP"):
                w = ["0"] * 1326
                for i in self.r.sample(range(1326), 30):
                    w[i] = "1"
                out.append(f"set_range {pos} " + " ".join(w))
        elif self.r.random() < 0.5:
            out.append("set_range OOP " + self.range_text())
            out.append("set_range IP " + self.range_text())
        out.append("clear_lines")
        for _ in range(self.r.randrange(1, 5)):
            out.append("add_line " + " ".join(str(t) for t in self.betting_line()))
        out.append("build_tree" + self.r.choice(["", "", " allow_submin_raise"]))
        return out

    def go(self):
        r = self.r.random()
        if r < 0.35:
            return ["go " + self.r.choice(["0", "0.05", "0.2", "-3", "-inf"])]
        if r < 0.7:
            return ["go " + str(self.r.randrange(0, 12)) + self.r.choice([" step", " steps", " stepping"])]
        if r < 0.85:
            return ["go " + self.r.choice(["abc", "step", "10s", "nan step", "-5 step", "abc step", "1,5 steps"])]
        # Solves that run until asked to stop: the watchdog creates the stop file.
        self.unbounded = True
        return ["set_progress " + os.path.join(self.dir, "run.txt"),
                self.r.choice(["go", "go 1e9", "go nan", "go 1e18 step", "go inf step", "go infinity"])]

    def verb_line(self):
        v = self.r.choice(VERBS)
        r = self.r
        if v == "go":
            return self.go()
        if v in ("exit", "quit"):
            return [v + r.choice([" now", ""])] if r.random() < 0.3 else [v + " later"]
        if v == "set_end_string":
            return ["set_end_string " + MARK]
        if v == "set_board":
            return ["set_board " + (self.new_board() if r.random() < 0.7 else r.choice(["AsKd", "AsAs7c", "XxYy1", "", "As Kd 7c 2h 3s 4d"]))]
        if v == "set_range":
            return [f"set_range {r.choice(['OOP', 'ip', 'BTN', ''])} " + self.range_text()]
        if v in ("add_line", "remove_line"):
            return [v + " " + " ".join(str(t) for t in self.betting_line())] if r.random() < 0.7 else \
                [v + " " + " ".join(self.num(0.5) for _ in range(r.randrange(0, 4)))]
        if v == "set_pot":
            return ["set_pot " + " ".join(self.num(0.3) for _ in range(r.randrange(0, 3)))] if r.random() < 0.8 else \
                ["set_pot 1e308 1e308"]
        if v in ("set_eff_stack", "set_accuracy"):
            return [v + " " + self.num(0.4)]
        if v == "set_rake":
            return [f"set_rake {r.choice(['0', '0.05', '0.5', '1', '-0.1', 'nan', 'x'])} {self.num(0.4)}"]
        if v == "set_rbp":
            return ["set_rbp " + r.choice(["0", "1", "true", ""])]
        if v == "set_isomorphism":
            return ["set_isomorphism " + r.choice(["", "0", "1", "1 0", "1 1", "2"])]
        if v == "set_dump_ev":
            return ["set_dump_ev " + r.choice(["combo", "matchup", "Combo"])]
        if v == "set_progress":
            return ["set_progress " + (self.path() if r.random() < 0.9 else "off")]
        if v == "set_checkpoint":
            opts = r.choice(["", " bf16", " zstd", " every 0.01", " every", " every nan", " every inf", " bogus"])
            return ["set_checkpoint " + (self.path() + opts if r.random() < 0.9 else "off")]
        if v == "set_dcfr_schedule":
            return ["set_dcfr_schedule " + r.choice(["default", "1.5:0:2", "1:1:1@5>2:0:1", "nan:0:2", "1:2",
                                                      "1:0:2@0>1:0:2", "1e308:1e308:2", "1:0:50", "1:0:-40",
                                                      ">".join(f"1:0:2@{i}" for i in range(1, r.choice([3, 999, 1001]))) + ">1:0:2"])]
        if v == "show_dcfr_schedule":
            return ["show_dcfr_schedule " + " ".join(r.choice(["1", "2", "10", "1000000", "0", "1000001", "x", "+3"])
                                                     for _ in range(r.randrange(0, 4)))]
        if v in ("show_node", "show_children", "show_strategy", "lock_node", "unlock_node", "enable_actions"):
            return [v + " " + self.node()]
        if v in NODE_VERBS_POS:
            return [f"{v} {r.choice(['OOP', 'IP', 'oop', 'BTN'])} {self.node()}"]
        if v == "disable_action":
            return [f"disable_action {self.node()} {self.num(0.3)}"]
        if v == "resolve_subtree":
            return [f"resolve_subtree {self.node()} {r.choice(['0', '1', '3', 'nan', '-1', 'x'])}"]
        if v == "set_strategy":
            return [f"set_strategy {self.node()} pure {r.choice(['0', '1', '5', 'x'])}"]
        if v == "set_boundary_ev":
            return [f"set_boundary_ev {self.node()} 1 2 3"]
        if v in ("dump_tree", "dump_lines", "dump_aggregates"):
            return [f"{v} {self.path()} {r.choice(['', '2', 'no_rivers', 'v5', 'bf16', 'x'])}"]
        if v == "load_tree":
            return [f"load_tree {self.path()} {r.choice(['', 'lazy_turns', 'onto As Kd 7c', 'onto'])}"]
        if v in ("load_turn", "show_turn_block"):
            return [f"{v} {card_text(r.randrange(52))}"]
        if v in ("finish", "set_finish"):
            return [f"{v} {r.choice(['', 'off', 'cut', 'x', '1 2 3'])}"]
        return [v + " " + " ".join(self.num(0.5) for _ in range(r.randrange(0, 3)))]

    def noise(self):
        r = self.r
        # The first word is never set_end_string (the marker must stay) nor go (a
        # solve without a deadline runs until stopped, which go() arranges).
        words = [v for v in VERBS if v not in ("set_end_string", "go")] + ["SET_POT", "foo", "#", "-inf", "nan"]
        pieces = [r.choice(words)] + [r.choice(VERBS + ["", "\t", "\u00a0", "\u2028"]) for _ in range(r.randrange(0, 3))]
        pieces += [self.num(0.6) for _ in range(r.randrange(0, 3))]
        return [" ".join(pieces)]

    def build(self, length):
        self.lines.append("set_end_string " + MARK)
        self.lines += self.spot()
        while len(self.lines) < length:
            r = self.r.random()
            if r < 0.12:
                self.lines += self.spot()
            elif r < 0.35:
                self.lines += self.go()
            elif r < 0.9:
                self.lines += self.verb_line()
            else:
                self.lines += self.noise()
        return self.lines


def verb_of(line):
    text = line.strip(" \t\r\n\u00a0\u2028\u2029\u0085\u000b\u000c")
    return text.split()[0] if text.split() else ""


def check_reply(line, reply):
    """The reason a reply is malformed, or None."""
    verb = verb_of(line)
    stripped = line.strip()
    if not stripped or not verb:
        return None if not reply else "an empty line got a reply"
    if any(l.startswith("ERROR: ") for l in reply):
        return None if len(reply) == 1 else "an error reply of more than one line"
    if verb in ("exit", "quit"):
        return None if reply == ["exit ok!"] else "exit did not answer exit ok!"
    if verb not in NO_OK_LINE:
        if not reply or not (reply[-1] == verb + " ok!" or reply[-1].startswith(verb + " ok! ")):
            return "no closing ok line"
    for l in reply:
        if l == verb + " ok!" or l.startswith(verb + " ok! "):
            l = l[len(verb):]  # an unknown verb is echoed as typed
        tokens = l.replace(":", " ").split()
        if any(t in ("inf", "-inf", "Infinity", "-Infinity") for t in tokens):
            return "an infinite value in a reply"
        if verb not in COMBO_VERBS and any(t in ("NaN", "nan") for t in tokens):
            return "a NaN value in a reply"
        if verb in COMBO_VERBS and "NaN" in tokens:
            return "a NaN value in a reply"
    return None


def split_replies(stdout):
    replies, cur = [], []
    for l in stdout.split("\n"):
        if l == MARK:
            replies.append(cur)
            cur = []
        else:
            cur.append(l)
    return replies, cur


def run_session(binary, lines, workdir, seconds):
    data = "\n".join(lines) + "\n"
    stop = threading.Event()

    def watchdog():
        path = os.path.join(workdir, "run.txt.stop")
        while not stop.wait(0.3):
            try:
                open(path, "a").close()
            except OSError:
                pass

    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRIVANE_")}
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    t = threading.Thread(target=watchdog, daemon=True)
    t.start()
    try:
        p = subprocess.run([binary], input=data.encode("utf-8", "surrogatepass"), capture_output=True,
                           timeout=seconds, cwd=workdir, env=env)
    except subprocess.TimeoutExpired:
        return "hang: no end within %d s" % seconds, "", ""
    finally:
        stop.set()
        t.join()
    out = p.stdout.decode("utf-8", "replace")
    err = p.stderr.decode("utf-8", "replace")
    if "Sanitizer" in err or "runtime error:" in err:
        return "sanitizer report", out, err
    if p.returncode != 0:
        return "exit status %d" % p.returncode, out, err
    replies, rest = split_replies(out)
    # The first line sets the marker: its own reply ends with it too.
    for i, (line, reply) in enumerate(zip(lines, replies)):
        reason = check_reply(line, reply)
        if reason:
            return "%s (line %d: %r)" % (reason, i + 1, line[:200]), out, err
    exited = any(verb_of(l) in ("exit", "quit") and l.strip() in ("exit", "quit") for l in lines)
    if not exited and len(replies) != len(lines):
        return "%d replies for %d lines" % (len(replies), len(lines)), out, err
    return None, out, err


def prepare_workdir(base, idx):
    d = os.path.join(base, "s%d" % idx)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "dir"))
    os.mkfifo(os.path.join(d, "fifo"))
    # A private twin of the null device (never the system's /dev); a FIFO where mknod
    # is not allowed. Links to a file and to nothing are written through.
    try:
        os.mknod(os.path.join(d, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except OSError:
        os.mkfifo(os.path.join(d, "null"))
    with open(os.path.join(d, "linked.kvs"), "wb") as f:
        f.write(b"old")
    os.symlink("linked.kvs", os.path.join(d, "link"))
    os.symlink(os.path.join(d, "made.kvs"), os.path.join(d, "dangling"))
    with open(os.path.join(d, "garbage.kvs"), "wb") as f:
        f.write(b"KVSOLVE\x00" + os.urandom(64))
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--out", default=None)
    a = ap.parse_args()
    a.binary = os.path.abspath(a.binary)
    seed = a.seed if a.seed is not None else int(time.time())
    out_dir = a.out or tempfile.mkdtemp(prefix="kv_fuzz_")
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kv_fuzz_work_")
    deadline = time.monotonic() + a.seconds
    lock = threading.Lock()
    stats = {"sessions": 0, "lines": 0, "failures": 0}
    counter = [0]

    def worker(wid):
        while time.monotonic() < deadline:
            with lock:
                idx = counter[0]
                counter[0] += 1
            rng = random.Random(seed * 1000003 + idx)
            d = prepare_workdir(work, wid)
            lines = Session(rng, d).build(rng.randrange(5, 40))
            left = deadline - time.monotonic()
            reason, out, err = run_session(a.binary, lines, d, SESSION_SECONDS)
            with lock:
                stats["sessions"] += 1
                stats["lines"] += len(lines)
                if reason:
                    stats["failures"] += 1
                    name = os.path.join(out_dir, "failure-%d.txt" % idx)
                    with open(name, "w", encoding="utf-8", errors="surrogateescape") as f:
                        f.write("# %s\n# seed %d session %d\n" % (reason, seed, idx))
                        f.write("\n".join(lines) + "\n")
                        f.write("# --- stdout (tail)\n" + out[-4000:] + "\n# --- stderr (tail)\n" + err[-4000:])
                    print("FAIL session %d: %s -> %s" % (idx, reason, name), flush=True)
            if left <= 0:
                break

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(max(1, a.jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    shutil.rmtree(work, ignore_errors=True)
    if stats["failures"] == 0 and a.out is None:
        # Nothing failed: the folder made for failing sessions is empty.
        shutil.rmtree(out_dir, ignore_errors=True)
    print("fuzz: seed %d, %d sessions, %d lines, %d failing%s" %
          (seed, stats["sessions"], stats["lines"], stats["failures"],
           " (%s)" % out_dir if stats["failures"] or a.out else ""))
    return 1 if stats["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
