#!/usr/bin/env python3
"""The library graph of the built static libraries, read from their symbols.

Usage: libgraph.py LIBS_FILE RANKS_FILE [--report] [--cycles]

LIBS_FILE has one "target path/to/lib.a" per line. RANKS_FILE is the rank table: one library per
line, lowest first ("# ..." comments and blank lines are skipped; "pair: a b" names a pair of
libraries allowed to call each other, with its reason in the comment above it).

A library A depends on B when an object of A leaves a symbol undefined that no object of A defines
and B defines. The check fails (exit 1) on a cycle between libraries (the allowed pair aside), on
an arrow from a library to one of the same or a higher rank, and on a library missing from the
table; it names the symbols of each offending arrow. --report prints every arrow; --cycles also
counts the elementary cycles of the graph.
"""
import subprocess
import sys
from collections import defaultdict

DEFINED = set("TtDdBbRrVvWwuGgSsi")


def read_symbols(path):
    """(defined, undefined) mangled names of one archive; the undefined ones exclude what the
    archive defines itself."""
    run = subprocess.run(["nm", "-P", "--no-sort", path], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"cannot read the symbols of {path}: {run.stderr.strip()}")
    out = run.stdout
    strong, weak, undef = set(), set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or parts[0].endswith(":") or line.endswith(":"):
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undef.add(name)
        elif kind in "WwVv":
            weak.add(name)
        elif kind in DEFINED:
            if kind.isupper() or kind == "u":
                strong.add(name)
    return strong, weak, undef - strong - weak


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return out.splitlines()


def load_ranks(path):
    ranks, pairs = {}, set()
    for line in open(path):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("pair:"):
            a, b = line[5:].split()
            pairs.add(frozenset((a, b)))
            continue
        for name in line.split():
            ranks[name] = len(ranks)
    return ranks, pairs


def build_graph(libs):
    syms = {t: read_symbols(p) for t, p in libs}
    strong_owner, weak_owner = defaultdict(set), defaultdict(set)
    for t, (strong, weak, _) in syms.items():
        for s in strong:
            strong_owner[s].add(t)
        for s in weak:
            weak_owner[s].add(t)
    edges = defaultdict(lambda: defaultdict(set))
    for t, (_, _, undef) in syms.items():
        for s in undef:
            owners = strong_owner.get(s) or weak_owner.get(s) or ()
            for o in owners:
                if o != t:
                    edges[t][o].add(s)
    return edges


def sccs(nodes, edges):
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]
    sys.setrecursionlimit(10000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    for v in nodes:
        if v not in index:
            visit(v)
    return out


def count_cycles(nodes, edges, limit=1000000):
    """Elementary cycles (Johnson-style search from each node over higher-ordered nodes)."""
    order = {v: i for i, v in enumerate(sorted(nodes))}
    total = 0
    two = 0
    for start in sorted(nodes):
        s = order[start]
        stack = [(start, iter(sorted(w for w in edges.get(start, {}) if order[w] >= s)))]
        path = {start}
        while stack:
            v, it = stack[-1]
            w = next(it, None)
            if w is None:
                stack.pop()
                path.discard(v)
                continue
            if w == start:
                total += 1
                if len(stack) == 2:
                    two += 1
                if total >= limit:
                    return total, two
            elif w not in path:
                path.add(w)
                stack.append((w, iter(sorted(x for x in edges.get(w, {}) if order[x] >= s))))
    return total, two


def show_arrow(a, b, names, limit=6):
    shown = demangle(sorted(names)[:limit])
    more = f" (+{len(names) - limit} more)" if len(names) > limit else ""
    return f"  {a} -> {b}: " + ", ".join(shown) + more


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    libs = []
    for line in open(argv[1]):
        parts = line.split()
        if len(parts) == 2:
            libs.append((parts[0], parts[1]))
    ranks, pairs = load_ranks(argv[2])
    edges = build_graph(libs)
    nodes = [t for t, _ in libs]
    bad = 0

    missing = [t for t in nodes if t not in ranks]
    for t in missing:
        print(f"library {t} has no place in the rank table {argv[2]}")
        bad += 1

    if "--report" in argv:
        for a in sorted(edges):
            for b in sorted(edges[a]):
                print(show_arrow(a, b, edges[a][b], 3))

    for comp in sccs(nodes, edges):
        if len(comp) < 2:
            continue
        if len(comp) == 2 and frozenset(comp) in pairs:
            continue
        bad += 1
        print(f"cycle between {len(comp)} libraries: {' '.join(comp)}")
        members = set(comp)
        for a in comp:
            for b in sorted(edges.get(a, {})):
                if b in members and ranks.get(b, -1) >= ranks.get(a, 0) \
                        and frozenset((a, b)) not in pairs:
                    print(show_arrow(a, b, edges[a][b]))

    for a in sorted(edges):
        for b in sorted(edges[a]):
            if a in ranks and b in ranks and ranks[b] >= ranks[a] and frozenset((a, b)) not in pairs:
                bad += 1
                print("upward arrow" + show_arrow(a, b, edges[a][b])[1:])

    if "--cycles" in argv:
        pruned = {a: {b: s for b, s in bs.items() if frozenset((a, b)) not in pairs}
                  for a, bs in edges.items()}
        total, two = count_cycles(nodes, pruned)
        print(f"elementary cycles: {total} ({two} between two libraries)")
    if bad:
        print(f"{bad} layering faults")
        return 1
    print(f"{len(nodes)} libraries stack in the rank order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
