#!/usr/bin/env python3
"""Checks the module graph against the symbols the module libraries use.

The graph file (written by vantorel_module_graph_check) has one line per node:
    name|library file or -|seam symbol regex or -|dep,dep,...

The check fails when
- the declared graph has a cycle, or
- a library needs a symbol that another node's library defines, and that node is not
  among the ones it depends on (directly or through others). A node reached through a
  seam (an interface whose implementation the build chooses) may only serve the symbols
  the seam's regex allows.
Symbols that no node defines (the C and C++ libraries, BoringSSL, libfdisk) are not
checked. With the graph one way and every use declared, one pass of the linker over the
libraries in dependency order resolves everything: no link group has to rescan.
"""
import argparse
import re
import subprocess
import sys

# Strong definitions; weak and unique ones (inline functions and variables) are emitted by
# every user and say nothing about dependencies.
STRONG = set("TDBRGS")


def read_graph(path):
    nodes = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, library, seam, deps = line.split("|")
            nodes[name] = {
                "library": None if library == "-" else library,
                "seam": None if seam == "-" else re.compile(seam),
                "deps": [d for d in deps.split(",") if d],
            }
    return nodes


def symbols(nm, library):
    """The (defined, undefined) global symbols of an archive."""
    out = subprocess.run([nm, "-g", library], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("nm failed on %s: %s" % (library, out.stderr))
    defined, undefined = set(), set()
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            undefined.add(parts[1])
        elif len(parts) == 3 and parts[1] in STRONG:
            defined.add(parts[2])
    return defined, undefined - defined


def find_cycle(nodes):
    state = {}
    stack = []

    def visit(n):
        state[n] = "open"
        stack.append(n)
        for d in nodes[n]["deps"]:
            if d not in nodes:
                continue
            if state.get(d) == "open":
                return stack[stack.index(d):] + [d]
            if d not in state:
                cycle = visit(d)
                if cycle:
                    return cycle
        stack.pop()
        state[n] = "done"
        return None

    for n in nodes:
        if n not in state:
            cycle = visit(n)
            if cycle:
                return cycle
    return None


def reachable(nodes, start):
    """The nodes start depends on: name -> None when reached plainly, or the regex of the
    seam the way to it passes (a plain way wins)."""
    best = {}
    todo = [(d, None) for d in nodes[start]["deps"]]
    while todo:
        n, limit = todo.pop()
        if n not in nodes or (n in best and (best[n] is None or limit is not None)):
            continue
        best[n] = limit
        onward = limit if limit is not None else nodes[n]["seam"]
        todo.extend((d, onward) for d in nodes[n]["deps"])
    return best


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    return out.stdout.splitlines() if out.returncode == 0 else names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("graph")
    args = parser.parse_args()
    nodes = read_graph(args.graph)

    cycle = find_cycle(nodes)
    if cycle:
        sys.exit("module graph: the declared dependencies form a cycle: " + " -> ".join(cycle))

    defined, undefined = {}, {}
    owner = {}
    for name, node in nodes.items():
        if node["library"]:
            defined[name], undefined[name] = symbols(args.nm, node["library"])
            for s in defined[name]:
                owner.setdefault(s, name)

    errors = []
    for name in sorted(undefined):
        reach = reachable(nodes, name)
        for s in sorted(undefined[name]):
            where = owner.get(s)
            if where is None or where == name:
                continue
            if where in reach and (reach[where] is None or reach[where].match(s)):
                continue
            errors.append((name, where, s))

    if errors:
        names = demangle([s for _, _, s in errors])
        lines = []
        for (user, where, _), shown in zip(errors, names):
            above = " (which depends on %s)" % user if user in reachable(nodes, where) else ""
            lines.append("  %s uses %s from %s%s" % (user, shown, where, above))
        sys.exit("module graph: symbols used without a declared dependency:\n" + "\n".join(lines))


if __name__ == "__main__":
    main()
