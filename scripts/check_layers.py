#!/usr/bin/env python3
"""Checks the include structure of the code: every #include "x/y.h" between
the folders of src/, the front ends and the simulator must point down the
floors below (or stay in its own folder), no two files may include each
other through a chain (a circle), and only detection writes the card's
identity. Prints what it finds; exit 1 when anything."""
import os
import re
import sys

# Floors, lowest first; a folder may include its own floor's folder only when
# listed together in SAME below, and any folder of a lower floor.
FLOORS = [
    ["app"],
    ["serial", "package", "protocol"],
    ["device"],
    ["catalog", "fs6"],
    ["ui", "shell"],
    ["qc", "tools", "bmw", "crm"],
    ["engine"],
    ["qt"],
    ["gui", "cli"],
]
# The card's identity is fixed once detection has written it: besides
# detection, only a session without a card (a package inspected offline)
# fills it in. Tests, fuzzers and benchmarks set up their own.
IDENTITY_WRITERS = ("src/app/session.h", "src/device/", "cli/cmd_package.cpp")
WRITE_IDENTITY = re.compile(r"\bWriteIdentity\s*\(")

# The simulator is a peer of the core: it may use the foundation only.
PEERS = {"sim": {"app"}}
SAME = set()

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    rel = os.path.relpath(path, ROOT)
    parts = rel.split(os.sep)
    if parts[0] == "src":
        return parts[1]
    return parts[0]


def floor_of(folder):
    for i, names in enumerate(FLOORS):
        if folder in names:
            return i
    return None


def main():
    files = {}
    for top in ("src", "gui", "cli", "sim"):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for n in names:
                if n.endswith((".h", ".cpp")):
                    p = os.path.join(dirpath, n)
                    files[os.path.relpath(p, ROOT)] = p
    problems = []
    graph = {}
    for rel, path in sorted(files.items()):
        src_folder = folder_of(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if WRITE_IDENTITY.search(text) and not rel.startswith(IDENTITY_WRITERS):
            problems.append(f"writes the card's identity: {rel}")
        deps = []
        for inc in INCLUDE.findall(text):
            # Resolve against src/, the file's own folder and the top.
            cands = [os.path.join("src", inc), os.path.join(os.path.dirname(rel), inc), inc]
            target = next((c for c in cands if os.path.normpath(c) in files), None)
            if target is None:
                continue
            target = os.path.normpath(target)
            deps.append(target)
            dst_folder = folder_of(files[target])
            if dst_folder == src_folder:
                continue
            if src_folder in PEERS:
                if dst_folder not in PEERS[src_folder]:
                    problems.append(f"peer {rel} includes {target}")
                continue
            fs, fd = floor_of(src_folder), floor_of(dst_folder)
            if fs is None or fd is None:
                problems.append(f"unplaced folder: {rel} -> {target}")
            elif fd >= fs:
                problems.append(f"up or sideways a floor: {rel} includes {target}")
        graph[rel] = deps
    # Circles between files.
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in graph.get(n, []):
            if state.get(d) == 1:
                problems.append("circle: " + " -> ".join(stack[stack.index(d):] + [d]))
            elif d not in state:
                visit(d)
        stack.pop()
        state[n] = 2

    # A header and its own .cpp are one unit: follow .cpp -> its header's
    # other includes by merging them.
    merged = {}
    for rel, deps in graph.items():
        unit = rel[:-4] + ".h" if rel.endswith(".cpp") and rel[:-4] + ".h" in graph else rel
        merged.setdefault(unit, set()).update(d for d in deps if d != unit)
    graph = {k: sorted(v) for k, v in merged.items()}
    sys.setrecursionlimit(10000)
    for n in sorted(graph):
        if n not in state:
            visit(n)
    for p in problems:
        print(p)
    print(f"{len(files)} files: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
