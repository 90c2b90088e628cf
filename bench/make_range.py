#!/usr/bin/env python3
"""Turns a hand-class range text into the 1326 weights that set_range takes.

Range text: comma-separated items, each optionally followed by ":weight"
(default 1). An item is
  AA, 77          a pair
  AKs, AKo, AK    suited, offsuit, or both
  AhKh            one exact combination
  22+  A9s+  KTo+ a pair and every higher pair; for a non-pair, the kicker
                  rising up to one below the top card
  QQ-88  A5s-A2s  a span of pairs, or of kickers under the same top card
Later items overwrite earlier ones, so "AA:0.5" after "QQ+" lowers aces only.

Weights come out in ComboIndex order: combination (lo, hi) of cards lo < hi has
index hi * (hi - 1) / 2 + lo, card = rank * 4 + suit, ranks 2..A = 0..12, suits
c, d, h, s = 0..3.

  make_range.py "QQ+,AKs,AQo:0.5"            prints the weights on one line
  make_range.py --board AsKd7c "..."         also prints the live combination count
                                             and total weight to standard error
"""
import argparse
import sys

RANKS = "23456789TJQKA"
SUITS = "cdhs"
NUM_COMBOS = 1326


def card(rank: int, suit: int) -> int:
    return rank * 4 + suit


def combo_index(a: int, b: int) -> int:
    lo, hi = min(a, b), max(a, b)
    return hi * (hi - 1) // 2 + lo


def parse_card(text: str) -> int:
    if len(text) != 2 or text[0].upper() not in RANKS or text[1].lower() not in SUITS:
        raise ValueError(f"bad card: {text}")
    return card(RANKS.index(text[0].upper()), SUITS.index(text[1].lower()))


def class_combos(r1: int, r2: int, kind: str) -> list[int]:
    """Combination indices of one hand class; kind is 'p' (pair), 's', 'o' or ''."""
    out = []
    if r1 == r2:
        for s1 in range(4):
            for s2 in range(s1 + 1, 4):
                out.append(combo_index(card(r1, s1), card(r1, s2)))
        return out
    for s1 in range(4):
        for s2 in range(4):
            suited = s1 == s2
            if (kind == "s" and not suited) or (kind == "o" and suited):
                continue
            out.append(combo_index(card(r1, s1), card(r2, s2)))
    return out


def parse_class(text: str) -> tuple[int, int, str]:
    if len(text) not in (2, 3) or text[0] not in RANKS or text[1] not in RANKS:
        raise ValueError(f"bad hand class: {text}")
    r1, r2 = RANKS.index(text[0]), RANKS.index(text[1])
    kind = text[2] if len(text) == 3 else ""
    if kind not in ("", "s", "o"):
        raise ValueError(f"bad hand class: {text}")
    if r1 < r2:
        r1, r2 = r2, r1
    if r1 == r2 and kind:
        raise ValueError(f"a pair is neither suited nor offsuit: {text}")
    return r1, r2, kind


def item_combos(item: str) -> list[int]:
    if len(item) == 4 and item[1].lower() in SUITS and item[3].lower() in SUITS:
        a, b = parse_card(item[:2]), parse_card(item[2:])
        if a == b:
            raise ValueError(f"a combination needs two different cards: {item}")
        return [combo_index(a, b)]
    if item.endswith("+"):
        r1, r2, kind = parse_class(item[:-1])
        if r1 == r2:
            return [c for r in range(r1, 13) for c in class_combos(r, r, "")]
        return [c for k in range(r2, r1) for c in class_combos(r1, k, kind)]
    if "-" in item:
        left, right = item.split("-", 1)
        a1, a2, ak = parse_class(left)
        b1, b2, bk = parse_class(right)
        if a1 == a2 and b1 == b2:
            lo, hi = sorted((a1, b1))
            return [c for r in range(lo, hi + 1) for c in class_combos(r, r, "")]
        if a1 != b1 or ak != bk or a1 == a2 or b1 == b2:
            raise ValueError(f"a span needs the same top card and kind: {item}")
        lo, hi = sorted((a2, b2))
        return [c for k in range(lo, hi + 1) for c in class_combos(a1, k, ak)]
    r1, r2, kind = parse_class(item)
    return class_combos(r1, r2, kind)


def range_weights(text: str) -> list[float]:
    weights = [0.0] * NUM_COMBOS
    for raw in text.split(","):
        raw = raw.strip()
        if not raw:
            continue
        item, _, w = raw.partition(":")
        weight = float(w) if w else 1.0
        for c in item_combos(item.strip()):
            weights[c] = weight
    return weights


def weight_text(w: float) -> str:
    return str(int(w)) if w == int(w) else repr(w)


def weights_line(weights: list[float]) -> str:
    return " ".join(weight_text(w) for w in weights)


def board_cards(text: str) -> list[int]:
    text = "".join(text.split())
    return [parse_card(text[i:i + 2]) for i in range(0, len(text), 2)]


def live_summary(weights: list[float], board: list[int]) -> tuple[int, float]:
    dead = set(board)
    count, total = 0, 0.0
    for hi in range(52):
        for lo in range(hi):
            w = weights[combo_index(lo, hi)]
            if w > 0 and lo not in dead and hi not in dead:
                count += 1
                total += w
    return count, total


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("range", help="hand-class range text")
    ap.add_argument("--board", help="board cards, to report the live combinations on it")
    args = ap.parse_args()
    try:
        weights = range_weights(args.range)
        board = board_cards(args.board) if args.board else []
    except ValueError as e:
        print(f"make_range: {e}", file=sys.stderr)
        return 2
    print(weights_line(weights))
    if args.board:
        count, total = live_summary(weights, board)
        print(f"live combinations: {count}, total weight {total:g}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
