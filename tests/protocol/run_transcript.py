#!/usr/bin/env python3
"""Runs protocol transcripts through a real program and compares its output exactly.

Usage: run_transcript.py <program> <transcript>

A transcript holds one or more cases. Each case runs the program once, with the
case's input on standard input, and compares standard output, standard error and the
exit status with what the case expects. Every case runs; the script prints a diff for
each failing case and exits non-zero when any case failed.

Transcript format (one directive per line; the first characters decide):

  # text              comment (only at the start of a line); blank lines are ignored
  === name            starts a new case called `name`
  %env NAME=value     sets an environment variable for the case (value may be empty)
  %args a b c         command-line arguments after the program name (split at blanks)
  %status N           expected exit status (default 0)
  %stdout-file PATH   standard output goes to PATH instead of a pipe (e.g. {tmp}/full
                      made by %mknod); then no output lines may be expected
  %mknod NAME c MAJ MIN  makes a character device NAME in the case's own folder
                      ({tmp}/NAME) before the program starts: a private twin of a
                      system device (c 1 3 for the null device, c 1 7 for the full
                      one), so that no case ever writes under the system's /dev
  %mkfifo NAME        makes a FIFO NAME in the case's own folder
  %symlink NAME TO    makes a symbolic link NAME in the case's own folder that points
                      at TO (taken as it stands, {tmp} replaced)
  %stderr-any         standard error is not compared (default: compared exactly)
  %file PATH [@AT] [*N] TEXT  before the program starts, writes TEXT's bytes (escapes
                      as below) N times over into the file PATH from byte AT on, or
                      appended when no @AT is given (the file is made when missing);
                      {tmp} is replaced, a relative PATH is in the runner's working
                      folder (where an earlier case of the transcript may have left
                      a file). The %file lines of a case apply in their order.
  > text              an input line: `text` followed by a line feed
  >                   an empty input line (a lone line feed)
  >- text             input bytes `text` with no line feed after them
  < text              an expected line of standard output ("<" alone: an empty line)
  <? text             an expected line of standard output in which each `{time}` stands for
                      a measured time such as 0.0s or 12.35s (digits, a point, digits, s)
                      and each `{secs}` for one written with a blank, such as 0.1 s, and
                      each `{num}` for a figure that may differ from run to run or
                      machine to machine, such as 0.027 or a compressed size (digits,
                      optionally a point and digits)
  ! text              an expected line of standard error, compared exactly
  !~ text             an expected line of standard error that starts with `text`

Exactly one blank follows the marker; everything after it is taken as it stands,
trailing blanks included. In input, output and stderr text these escapes are read:
  \\xNN  the byte NN (hex)    \\t tab    \\r carriage return    \\n line feed
  \\s    a blank (to make trailing blanks visible)    \\\\ a backslash
Any other character, including non-ASCII text such as U+00A0, is taken as its UTF-8
bytes.

Each case has a folder of its own, made before the program starts and removed after
it: `{tmp}` in %args, %env, %stdout-file, input and expected lines stands for its
path (the program still runs in the runner's working folder).

Without `!`/`!~` lines the case expects an empty standard error (unless %stderr-any).
Environment variables of the surrounding process whose names begin with KESTRIVANE_
(and STREET_PHASE_TIMES) are removed before the case's %env lines apply, so cases do
not depend on the caller's settings.
"""

import difflib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

TIMEOUT_SECONDS = 120


class TranscriptError(Exception):
    pass


def unescape(text, where):
    """Turns the escaped text of a transcript line into bytes."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c != ord("\\"):
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(raw):
            raise TranscriptError(f"{where}: dangling backslash")
        e = chr(raw[i + 1])
        if e == "x":
            hexpart = raw[i + 2:i + 4].decode("ascii", "replace")
            try:
                out.append(int(hexpart, 16))
            except ValueError:
                raise TranscriptError(f"{where}: bad \\x escape") from None
            if len(hexpart) != 2:
                raise TranscriptError(f"{where}: bad \\x escape")
            i += 4
            continue
        simple = {"t": b"\t", "r": b"\r", "n": b"\n", "s": b" ", "\\": b"\\"}
        if e not in simple:
            raise TranscriptError(f"{where}: unknown escape \\{e}")
        out += simple[e]
        i += 2
    return bytes(out)


def marker_text(line, marker, where):
    """The text after `marker` and its one blank; the empty text for a lone marker."""
    rest = line[len(marker):]
    if rest == "":
        return ""
    if not rest.startswith(" "):
        raise TranscriptError(f"{where}: expected a blank after '{marker}'")
    return rest[1:]


class Case:
    def __init__(self, name, line_no):
        self.name = name
        self.line_no = line_no
        self.env = {}
        self.args = []
        self.status = 0
        self.stdout_file = None
        self.stderr_any = False
        self.stdin = bytearray()
        self.stdout = []   # expected lines (bytes)
        self.stdout_timed = set()  # indices of the lines whose {time} parts match any time
        self.stderr = []   # (exact: bool, bytes)
        self.nodes = []    # (name, "c", major, minor), (name, "fifo", 0, 0) or (name, "link", to, 0)
        self.files = []    # (path, offset or None, bytes)


def plain_name(name, where):
    """A file name inside the case's folder: no folder part, never . or .."""
    if not name or "/" in name or name in (".", ".."):
        raise TranscriptError(f"{where}: expected a plain file name, got {name!r}")
    return name


def make_nodes(case, folder):
    """Makes the case's device twins and FIFOs in its own folder; never under /dev."""
    for name, kind, major, minor in case.nodes:
        path = os.path.join(folder, name)
        if kind == "fifo":
            os.mkfifo(path, 0o644)
        elif kind == "link":
            os.symlink(major.replace("{tmp}", folder), path)
        else:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))


def parse_file_directive(value, where):
    """%file PATH [@AT] [*N] TEXT -> (path, offset or None, bytes)."""
    path, _, rest = value.partition(" ")
    if not path:
        raise TranscriptError(f"{where}: %file PATH [@AT] [*N] TEXT")
    offset = None
    times = 1
    while rest[:1] in ("@", "*"):
        word, _, after = rest.partition(" ")
        if not word[1:].isdigit():
            raise TranscriptError(f"{where}: %file: bad {word!r}")
        if word[0] == "@":
            offset = int(word[1:])
        else:
            times = int(word[1:])
        rest = after
    return (path, offset, unescape(rest, where) * times)


def write_files(case, folder):
    """Writes or patches the files of the case's %file lines."""
    for path, offset, data in case.files:
        path = path.replace("{tmp}", folder)
        with open(path, "r+b" if os.path.exists(path) else "w+b") as f:
            f.seek(offset if offset is not None else 0, os.SEEK_SET if offset is not None else os.SEEK_END)
            f.write(data)


def parse_transcript(path):
    cases = []
    case = None
    with open(path, "r", encoding="utf-8", newline="\n") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for n, line in enumerate(lines, 1):
        where = f"{path}:{n}"
        if line.endswith("\r"):
            raise TranscriptError(f"{where}: carriage return in the transcript file (use \\r)")
        if line == "" or line.startswith("#"):
            continue
        if line.startswith("==="):
            case = Case(line[3:].strip() or f"case at line {n}", n)
            cases.append(case)
            continue
        if case is None:
            raise TranscriptError(f"{where}: directive before the first '=== name' line")
        if line.startswith("%"):
            word, _, value = line[1:].partition(" ")
            if word == "file":
                case.files.append(parse_file_directive(value, where))
            elif word == "env":
                name, eq, val = value.partition("=")
                if not eq or not name:
                    raise TranscriptError(f"{where}: %env NAME=value")
                case.env[name] = unescape(val, where)
            elif word == "args":
                case.args = [unescape(a, where) for a in value.split(" ") if a]
            elif word == "status":
                case.status = int(value)
            elif word == "stdout-file":
                case.stdout_file = value
            elif word == "stderr-any":
                case.stderr_any = True
            elif word == "mknod":
                parts = value.split(" ")
                if len(parts) != 4 or parts[1] != "c" or not parts[2].isdigit() or not parts[3].isdigit():
                    raise TranscriptError(f"{where}: %mknod NAME c MAJOR MINOR")
                case.nodes.append((plain_name(parts[0], where), "c", int(parts[2]), int(parts[3])))
            elif word == "mkfifo":
                case.nodes.append((plain_name(value, where), "fifo", 0, 0))
            elif word == "symlink":
                name, _, to = value.partition(" ")
                if not to:
                    raise TranscriptError(f"{where}: %symlink NAME TO")
                case.nodes.append((plain_name(name, where), "link", to, 0))
            else:
                raise TranscriptError(f"{where}: unknown directive %{word}")
        elif line.startswith(">-"):
            case.stdin += unescape(marker_text(line, ">-", where), where)
        elif line.startswith(">"):
            case.stdin += unescape(marker_text(line, ">", where), where) + b"\n"
        elif line.startswith("<?"):
            case.stdout_timed.add(len(case.stdout))
            case.stdout.append(unescape(marker_text(line, "<?", where), where))
        elif line.startswith("<"):
            case.stdout.append(unescape(marker_text(line, "<", where), where))
        elif line.startswith("!~"):
            case.stderr.append((False, unescape(marker_text(line, "!~", where), where)))
        elif line.startswith("!"):
            case.stderr.append((True, unescape(marker_text(line, "!", where), where)))
        else:
            raise TranscriptError(f"{where}: unknown line (want >, <, !, %, === or #)")
    if not cases:
        raise TranscriptError(f"{path}: no cases")
    return cases


def show(b):
    """Printable form of one line of bytes for a diff."""
    return b.decode("utf-8", "backslashreplace")


def split_lines(data):
    if data == b"":
        return [], True
    complete = data.endswith(b"\n")
    parts = data.split(b"\n")
    if complete:
        parts.pop()
    return parts, complete


def run_case(program, case):
    folder = tempfile.mkdtemp(prefix="kv_transcript_")
    try:
        try:
            make_nodes(case, folder)
            write_files(case, folder)
        except OSError as e:
            return [f"cannot make the case's files in {folder}: {e} (%mknod needs root)"]
        return run_in(program, case, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_in(program, case, folder):
    tmp = folder.encode()

    def sub(b):
        return b.replace(b"{tmp}", tmp)

    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KESTRIVANE_") and k != "STREET_PHASE_TIMES"}
    env_b = {k.encode(): v.encode() for k, v in env.items()}
    for k, v in case.env.items():
        env_b[k.encode()] = sub(v)
    stdout_target = subprocess.PIPE
    out_file = None
    if case.stdout_file is not None:
        out_file = open(sub(case.stdout_file.encode()), "wb")
        stdout_target = out_file
    try:
        proc = subprocess.run([program.encode()] + [sub(a) for a in case.args], input=sub(bytes(case.stdin)),
                              stdout=stdout_target, stderr=subprocess.PIPE, env=env_b,
                              timeout=TIMEOUT_SECONDS)
    finally:
        if out_file is not None:
            out_file.close()
    problems = []
    if proc.returncode != case.status:
        problems.append(f"exit status {proc.returncode}, expected {case.status}")

    got_out, complete = split_lines(proc.stdout or b"")
    if not complete:
        problems.append("standard output does not end with a line feed")
    # A line with {time} parts matches the actual line when the rest is equal.
    want_out = []
    for i, want in enumerate(case.stdout):
        want = sub(want)
        if i in case.stdout_timed:
            pattern = re.escape(want).replace(re.escape(b"{time}"), rb"[0-9]+\.[0-9]+s")
            pattern = pattern.replace(re.escape(b"{secs}"), rb"[0-9]+\.[0-9]+ s")
            pattern = pattern.replace(re.escape(b"{num}"), rb"[0-9]+(?:\.[0-9]+)?")
            if i < len(got_out) and re.fullmatch(pattern, got_out[i]):
                want = got_out[i]
        want_out.append(want)
    if got_out != want_out:
        diff = difflib.unified_diff([show(x) for x in want_out], [show(x) for x in got_out],
                                    "expected stdout", "actual stdout", lineterm="")
        problems.append("standard output differs:\n" + "\n".join(diff))

    if not case.stderr_any:
        got_err, complete_err = split_lines(proc.stderr)
        ok = complete_err and len(got_err) == len(case.stderr)
        if ok:
            for (exact, want), got in zip(case.stderr, got_err):
                want = sub(want)
                if (exact and got != want) or (not exact and not got.startswith(want)):
                    ok = False
                    break
        if not ok:
            want_lines = [("" if exact else "[prefix] ") + show(sub(w)) for exact, w in case.stderr]
            diff = difflib.unified_diff(want_lines, [show(x) for x in got_err],
                                        "expected stderr", "actual stderr", lineterm="")
            problems.append("standard error differs:\n" + "\n".join(diff))
    return problems


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        print("usage: run_transcript.py <program> <transcript>", file=sys.stderr)
        return 2
    program, path = argv[1], argv[2]
    try:
        cases = parse_transcript(path)
    except TranscriptError as e:
        print(f"transcript error: {e}", file=sys.stderr)
        return 2
    failed = 0
    for case in cases:
        try:
            problems = run_case(program, case)
        except subprocess.TimeoutExpired:
            problems = [f"timed out after {TIMEOUT_SECONDS} s"]
        if problems:
            failed += 1
            print(f"FAIL {case.name} ({path}:{case.line_no})")
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        else:
            print(f"ok   {case.name}")
    print(f"{len(cases) - failed} of {len(cases)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
