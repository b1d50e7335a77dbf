#!/usr/bin/env python3
"""The library graph of the built static libraries, read from their symbols.

Usage: libgraph.py LIBS_FILE RANKS_FILE [--report] [--cycles] [--includes DIRS_FILE]

LIBS_FILE has one "target path/to/lib.a" per line. RANKS_FILE is the rank table: one library per
line, lowest first ("# ..." comments and blank lines are skipped; "pair: a b" names a pair of
libraries allowed to call each other, with its reason in the comment above it).

A library A depends on B when an object of A leaves a symbol undefined that no object of A defines
and B defines. The check fails (exit 1) on a cycle between libraries (the allowed pair aside), on
an arrow from a library to one of the same or a higher rank, and on a library missing from the
table; it names the symbols of each offending arrow. --report prints every arrow; --cycles also
counts the elementary cycles of the graph.

--includes DIRS_FILE also reads every production source of every library (one "target folder
[sub...]" per line: the library's folder and its capability sub-folders) and fails on an include
line of one library that names a file under another library's src/: a library's include/ is its
face (its top folder, for a library without include/), its src/ is its own and its tests'. A name
is looked up as the compiler does (beside the includer, then the includer's own folders, then the
faces; an angle include <x.h> skips the first), so "src/x.h" found under a face that holds a src/,
or <../../other/src/x.h> resolved against an include folder, is a reach-in too; so is a name found
on none of them that only another library's src/ holds. Files under a test* folder are tests; a
file belongs to the library of the innermost folder that holds it.
"""
import os
import re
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


SOURCE_EXT = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def load_dirs(path):
    """[(target, folder, [sub...])] from a DIRS_FILE; a library spanning folders has a line each."""
    out = []
    for line in open(path):
        parts = line.split()
        if len(parts) >= 2:
            out.append((parts[0], os.path.realpath(parts[1]), parts[2:]))
    return out


def _under(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def _is_test_path(rel):
    return any(part.startswith("test") for part in rel.split(os.sep)[:-1])


def include_reach_ins(dirs):
    """[(file, line number, included name with its quotes or angle brackets, target of the includer,
    target of the named file)] for every production include line of one library that names a file
    under another's src/."""
    folders = sorted(dirs, key=lambda d: len(d[1]), reverse=True)

    def owner(path):
        for t, f, _ in folders:
            if _under(path, f):
                return t, f
        return None, None

    private = {}   # target -> [src folders]
    public = {}    # target -> [include folders]: include/ and its sub-folders, else the top folder
    src_files = defaultdict(list)  # file name -> [(target, path)] of every file under a src/
    for t, f, subs in dirs:
        public.setdefault(t, [])
        if os.path.isdir(os.path.join(f, "include")):
            public[t].append(os.path.join(f, "include"))
            public[t].extend(os.path.join(f, "include", s) for s in subs)
        else:
            public[t].append(f)
        src = os.path.join(f, "src")
        if os.path.isdir(src):
            private.setdefault(t, []).append(src)
            private[t].extend(os.path.join(src, s) for s in subs)
            for root, _, files in os.walk(src):
                for n in files:
                    p = os.path.join(root, n)
                    if owner(p)[0] == t:
                        src_files[n].append((t, p))

    def private_owner(path):
        t, _ = owner(path)
        if t is None:
            return None
        return t if any(_under(path, s) for s in private.get(t, [])) else None

    def found_in(folders, name):
        return [os.path.realpath(os.path.join(d, name)) for d in folders
                if os.path.isfile(os.path.join(d, name))]

    faults = []
    for t, f, _ in dirs:
        for root, subdirs, files in os.walk(f):
            subdirs.sort()
            rel_root = os.path.relpath(root, f)
            for n in sorted(files):
                if not n.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(root, n)
                if owner(path)[0] != t or _is_test_path(os.path.relpath(path, f)):
                    continue
                try:
                    with open(path, errors="replace") as src:
                        lines = src.read().splitlines()
                except OSError:
                    continue
                for no, line in enumerate(lines, 1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    angle = m.group(1) is None
                    name = m.group(2) if angle else m.group(1)
                    beside = os.path.realpath(os.path.join(root, name))
                    shown = f"<{name}>" if angle else f'"{name}"'
                    if not angle and os.path.isfile(beside):
                        o = private_owner(beside)
                        if o is not None and o != t:
                            faults.append((path, no, shown, t, o))
                        continue
                    # Found on the include path: the includer's own folders first, then any
                    # library's face. The file found there counts, not the folder it was found
                    # through: a face that holds another library's src/ does not make it a face.
                    own = found_in(public.get(t, []) + private.get(t, []), name)
                    if own:
                        o = private_owner(own[0])
                        if o is not None and o != t:
                            faults.append((path, no, shown, t, o))
                        continue
                    faces = found_in([d for ds in public.values() for d in ds], name)
                    if faces:
                        others = [private_owner(p) for p in faces]
                        if all(o is not None and o != t for o in others):
                            faults.append((path, no, shown, t, others[0]))
                        continue
                    base = os.path.basename(name)
                    suffix = os.sep + os.path.normpath(name)
                    hits = [(o, p) for o, p in src_files.get(base, [])
                            if o != t and p.endswith(suffix)]
                    if hits and not any(o == t for o, p in src_files.get(base, [])
                                        if p.endswith(suffix)):
                        faults.append((path, no, shown, t, hits[0][0]))
    return faults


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

    if "--includes" in argv:
        i = argv.index("--includes")
        if i + 1 >= len(argv):
            print("--includes needs a DIRS_FILE")
            return 2
        dirs = load_dirs(argv[i + 1])
        root = os.path.commonpath([f for _, f, _ in dirs] or ["/"])
        for path, no, shown, t, o in include_reach_ins(dirs):
            bad += 1
            print(f"include reaches into {o}'s src/: {os.path.relpath(path, root)}:{no}: "
                  f"#include {shown} ({t})")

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
