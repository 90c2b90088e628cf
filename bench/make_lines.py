#!/usr/bin/env python3
"""Writes the add_line commands of a bet-and-raise tree.

A line is the list of chip totals the players reach, one per action, counted
from the root and over all streets: a check repeats the player's own total, a
call matches the opponent's, a bet or raise names the new total. The program
adds check, call and fold by itself wherever they are legal, so only the bets
and raises need lines; every path that ends in a bet or raise is written once
(a path that is the start of a longer written path is left out).

Sizes are fractions of the pot:
  bet    own total + fraction x pot, pot = starting pot + both totals
  raise  faced total + fraction x (pot + amount to call), never below the
         minimum raise (faced total + the last increment)
A size at or above `allin_at` x the stack goes all in; `allin` adds the all-in
to the bet and raise choices of a street whenever the stack left is at most
`allin_spr` x the pot (for a raise, the pot after the call).
"""
from __future__ import annotations

from dataclasses import dataclass, field


@dataclass
class Street:
    bets: list[float]                       # IP's bets, and OOP's when oop_bets is None
    raises: list[float] = field(default_factory=list)
    max_raises: int = 1                     # raises after the bet on this street
    oop_bets: list[float] | None = None     # OOP's leading bets ([] for none)
    allin: bool = False                     # all in as an extra bet and raise choice


@dataclass
class Tree:
    pot: int
    stack: int
    streets: list[Street]                   # the betting streets from the root on
    allin_at: float = 0.67
    allin_spr: float = 3.0                  # the all-in choice only when it is at most this x pot


def _sizes(tree: Tree, amounts: list[float], floor: int) -> list[int]:
    """Whole chip totals above `floor`, pushed all in when close to the stack."""
    out = set()
    for a in amounts:
        to = int(round(a))
        if to >= tree.allin_at * tree.stack:
            to = tree.stack
        to = min(to, tree.stack)
        if to > floor:
            out.add(to)
    return sorted(out)


def lines(tree: Tree) -> list[list[int]]:
    paths: list[list[int]] = []

    def street_end(c: tuple[int, int], street: int, path: list[int]) -> None:
        if street + 1 >= len(tree.streets) or min(c) >= tree.stack:
            return
        decision(0, c, street + 1, 0, path)

    def decision(p: int, c: tuple[int, int], street: int, raises: int, path: list[int]) -> None:
        st = tree.streets[street]
        own, opp = c[p], c[1 - p]
        pot = tree.pot + c[0] + c[1]
        if opp <= own:
            # check, then bets
            path.append(own)
            if p == 0:
                decision(1, c, street, 0, path)
            else:
                street_end(c, street, path)
            path.pop()
            fracs = st.bets if (p == 1 or st.oop_bets is None) else st.oop_bets
            amounts = [own + f * pot for f in fracs]
            if st.allin and fracs and tree.stack - own <= tree.allin_spr * pot:
                amounts.append(tree.stack)
            for to in _sizes(tree, amounts, own):
                nc = (to, c[1]) if p == 0 else (c[0], to)
                path.append(to)
                paths.append(list(path))
                decision(1 - p, nc, street, 0, path)
                path.pop()
        else:
            # call (fold is implied), then raises
            call = min(opp, tree.stack)
            path.append(call)
            street_end((call, call), street, path)
            path.pop()
            if raises >= st.max_raises or opp >= tree.stack:
                return
            to_call = opp - own
            amounts = [max(opp + f * (pot + to_call), opp + to_call) for f in st.raises]
            if st.allin and tree.stack - opp <= tree.allin_spr * (pot + to_call):
                amounts.append(tree.stack)
            for to in _sizes(tree, amounts, opp):
                nc = (to, c[1]) if p == 0 else (c[0], to)
                path.append(to)
                paths.append(list(path))
                decision(1 - p, nc, street, raises + 1, path)
                path.pop()

    decision(0, (0, 0), 0, 0, [])
    # Keep only the paths that are not the start of another path.
    prefixes = set()
    for p in paths:
        for k in range(1, len(p)):
            prefixes.add(tuple(p[:k]))
    return [p for p in paths if tuple(p) not in prefixes]


def add_line_commands(tree: Tree) -> list[str]:
    return ["add_line " + " ".join(str(v) for v in line) for line in lines(tree)]
