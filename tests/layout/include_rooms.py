#!/usr/bin/env python3
"""Checks the include rules of the tree's folders (docs/architecture.md): inside the simulated machine (sim/) and
the tools' shared parts (tools/common/), every folder is a room, a room's files name another room's headers by
"<room>/<file>.h", and no two rooms include each other, however far round. Across the trees: the product (src/)
includes neither the simulator nor the tools, the simulator no tool, and tools/common/dataset no view. sim/ holds
no source file outside its rooms. The simulated devices answer from layouts of their own: of the product's
headers, a room of sim/ includes only those in SIM_MAY_INCLUDE, none of its layouts; the capture room, which holds
the product's own requests to what the product sends, reads them through the product's layouts.

  include_rooms.py SOURCE_DIR            checks, and names each include that breaks a rule
  include_rooms.py SOURCE_DIR --graph    prints each room's includes of other rooms, too"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TREES = ["src", "sim", "tools/common"]
SOURCE_SUFFIXES = (".h", ".cpp", ".in")
# The product's headers a simulated device may include: the byte order helpers, the control codes and device
# paths, and the support library's interface that the simulated vlstrutl exports.
SIM_MAY_INCLUDE = {"platform/byte_order.h", "device/device_codes.h", "platform/vlstrutl.h"}
SIM_ROOMS_OF_THE_PRODUCTS_REQUESTS = {"capture"}


def rooms_of(source, tree):
    top = os.path.join(source, tree)
    return sorted(d for d in os.listdir(top) if os.path.isdir(os.path.join(top, d)))


def files_of(source, tree):
    """(room or None for the tree's top, path) of each source file of a tree."""
    top = os.path.join(source, tree)
    for root, _, files in os.walk(top):
        rel = os.path.relpath(root, top)
        room = None if rel == "." else rel.split(os.sep)[0]
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield room, os.path.join(root, f)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def find_cycle(edges):
    """A list of rooms that include each other round to the first, or None."""
    state = {}
    path = []

    def visit(room):
        state[room] = "open"
        path.append(room)
        for other in sorted(edges.get(room, ())):
            if state.get(other) == "open":
                return path[path.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        path.pop()
        state[room] = "done"
        return None

    for room in sorted(edges):
        if room not in state:
            found = visit(room)
            if found:
                return found
    return None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    source = sys.argv[1]
    graph = "--graph" in sys.argv[2:]
    problems = []
    rooms = {tree: rooms_of(source, tree) for tree in TREES}

    top_files = [f for f in os.listdir(os.path.join(source, "sim")) if os.path.isfile(os.path.join(source, "sim", f))]
    for f in sorted(top_files):
        if f not in ("CMakeLists.txt", "README.md"):
            problems.append(f"sim/{f}: a file outside the rooms of sim/")

    for tree in TREES:
        edges = {room: set() for room in rooms[tree]}
        where = {}
        for room, path in files_of(source, tree):
            name = os.path.relpath(path, source)
            for included in includes(path):
                first = included.split("/")[0] if "/" in included else None
                if tree == "sim" and room not in SIM_ROOMS_OF_THE_PRODUCTS_REQUESTS and \
                        included not in SIM_MAY_INCLUDE and os.path.exists(os.path.join(source, "src", included)):
                    problems.append(f"{name}: the simulator answers from the product's \"{included}\"; "
                                    "name the protocol's offsets in the room's own header")
                if tree == "src" and first in rooms["sim"] and first not in rooms["src"]:
                    problems.append(f"{name}: the product includes the simulator's \"{included}\"")
                if tree != "tools/common" and first in ("dataset", "views") and \
                        os.path.exists(os.path.join(source, "tools/common", included)):
                    problems.append(f"{name}: includes the tools' \"{included}\"")
                if tree == "tools/common" and room == "dataset" and first == "views":
                    problems.append(f"{name}: the data set's reading includes the view \"{included}\"")
                if first in rooms[tree] and room is not None and first != room and \
                        os.path.exists(os.path.join(source, tree, included)):
                    edges[room].add(first)
                    where.setdefault((room, first), name)
        # The product's rooms are checked for the simulator's headers only.
        cycle = find_cycle(edges) if tree != "src" else None
        if cycle:
            steps = ", ".join(f"{a} -> {b} ({where[(a, b)]})" for a, b in zip(cycle, cycle[1:]))
            problems.append(f"{tree}: rooms include each other: {steps}")
        if graph:
            for room in rooms[tree]:
                print(f"{tree}/{room}: {' '.join(sorted(edges[room])) or '-'}")

    for p in problems:
        print("FAIL " + p)
    print(f"include-rooms: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
