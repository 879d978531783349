#!/usr/bin/env python3
"""The include graph of one source tree, from its #include "..." lines, checked against floors.

    scripts/include_floors.py [--root src] [--tree Pelmora] \
        [--floors plugin,provider,store,setup,sync,conversion:mime:vcard,base:res]

Floors are given from the top down; folders on one floor are joined by ':'. A file may include
headers of its own folder and of the floors below it, never of a floor above. What is checked:

- upward includes: a file including a header of a floor above its own;
- header circles: headers that include each other, directly or through others;
- members away from their class: a source file defining members of a class whose header lies in
  another folder (a class's members belong to its floor);
- unit circles across folders: a unit is a header with the sources that define its classes'
  members (X.h with X.cpp at least); units that need each other across folders tie two floors
  into one. Circles of units inside one folder are listed as notes: parts of one floor that
  use each other.

Folders of the tree named on no floor are faults too, so that a new folder gets placed. Exit
status 1 when anything was found.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CLASS = re.compile(r'^\s*(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b[^;(]*\{', re.M)
# A member defined at the start of a line: return type (if any), then Class::member(.
MEMBER = re.compile(r'^[\w:<>,*& ]*?\b(\w+)::~?\w+\s*\(', re.M)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


def scan(root, tree):
    """Every .h/.cpp below root/tree: path below root -> (includes below the tree, text)."""
    files = {}
    for folder, _, names in os.walk(os.path.join(root, tree)):
        for name in names:
            if os.path.splitext(name)[1] in (".h", ".cpp"):
                path = os.path.join(folder, name)
                text = read(path)
                rel = os.path.relpath(path, root)
                files[rel] = ([t for t in INCLUDE.findall(text) if t.startswith(tree + "/")], text)
    return files


def folder_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 else "."  # files directly in the tree: their own floor


def strongly_connected(edges):
    """Groups of more than one node that reach each other (Tarjan, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        work = [(start, iter(sorted(edges.get(start, ()))))]
        while work:
            node, rest = work[-1]
            for nxt in rest:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.append(member)
                        if member == node:
                            break
                    if len(group) > 1:
                        found.append(sorted(group))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default="src")
    parser.add_argument("--tree", default="Pelmora")
    parser.add_argument("--floors", default="")
    args = parser.parse_args()

    files = scan(args.root, args.tree)
    faults = []
    notes = []

    # Which header declares each class of the tree.
    home = {}
    for path, (_, text) in files.items():
        if path.endswith(".h"):
            for name in CLASS.findall(text):
                home.setdefault(name, path)

    # Units: a header, its source of the same name, and every source defining its members.
    unit_of = {}
    for path in files:
        unit_of[path] = os.path.splitext(path)[0]
    for path, (_, text) in files.items():
        if not path.endswith(".cpp"):
            continue
        for name in sorted(set(MEMBER.findall(text))):
            header = home.get(name)
            if not header:
                continue
            if folder_of(header) != folder_of(path):
                faults.append(f"members of {name} ({header}) defined in {path}")
            elif unit_of[path] == os.path.splitext(path)[0] and not os.path.exists(
                    os.path.join(args.root, os.path.splitext(path)[0] + ".h")):
                unit_of[path] = os.path.splitext(header)[0]

    if args.floors:
        level = {}
        for depth, floor in enumerate(args.floors.split(",")):
            for folder in floor.split(":"):
                level[folder] = depth
        for folder in sorted({folder_of(p) for p in files} - set(level)):
            faults.append(f"folder on no floor: {args.tree}/{folder}")
        for path, (includes, _) in sorted(files.items()):
            here = level.get(folder_of(path))
            for target in includes:
                there = level.get(folder_of(target))
                if here is not None and there is not None and there < here:
                    faults.append(f"upward include: {path} -> {target}")

    headers = {p: [t for t in inc if t in files] for p, (inc, _) in files.items() if p.endswith(".h")}
    for group in strongly_connected(headers):
        faults.append("header circle: " + " ".join(group))

    units = defaultdict(set)
    for path, (includes, _) in files.items():
        for target in includes:
            if target in unit_of and unit_of[target] != unit_of[path]:
                units[unit_of[path]].add(unit_of[target])
    for group in strongly_connected(units):
        folders = sorted({folder_of(u + ".h") for u in group})
        line = f"circle of {len(group)} units in {', '.join(folders)}: " + " ".join(
            u.split("/", 1)[1] for u in group)
        (faults if len(folders) > 1 else notes).append(line)

    between = defaultdict(set)
    for path, (includes, _) in files.items():
        for target in includes:
            if folder_of(target) != folder_of(path):
                between[folder_of(path)].add(folder_of(target))
    for folder in sorted({folder_of(p) for p in files}):
        print(f"{args.tree}/{folder} includes " + (", ".join(sorted(between[folder])) or "nothing of the tree"))
    for line in notes:
        print("note: " + line)
    for line in faults:
        print("FAULT: " + line)
    print(f"{len(files)} files, {len(set(unit_of.values()))} units, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
