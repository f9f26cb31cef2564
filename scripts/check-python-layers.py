#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Shows that the Python package's imports run only downward: every import
of a module of kestrova, at the head of a module or inside a function,
names its own floor or a lower one, and no modules import each other in a
circle (through imports inside functions too). The floors are the chapter's
(doc/architecture.md, "The Python package"), read from there; what one
line of it names is one floor, and a folder of it holds the modules in
that folder, not those of its subfolders: a folder that the table does not
name is on no floor, and fails the check. Prints the floor-to-floor imports
it found and fails on one that runs up. A line that fails the check starts
with a word in capitals and a colon (UPWARD:, CIRCLE:, NO FLOOR:), as
check-layers.sh's own do; no other line does.

    scripts/check-python-layers.py [SOURCE_DIR]
"""

import ast
import os
import sys

CHAPTER = "doc/architecture.md"
HEADING = "## The Python package"


def floors(source):
    """Each folder or module of the chapter's table, top floor first, to its
    floor (1 the ground)."""
    with open(os.path.join(source, CHAPTER), encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(HEADING)
    fence = [i for i in range(start, len(lines)) if lines[i].startswith("```")][:2]
    table = lines[fence[0] + 1:fence[1]]
    found = {}
    for number, line in enumerate(table):
        for word in line.split():
            if not (word.endswith("/") or word.endswith(".py")):
                break
            found[word.rstrip("/")] = len(table) - number
    return found


def floor_of(path, table):
    """The floor of a module (its path from python/): its own entry, or that
    of the folder it is in; None for a module of a folder that the table
    does not name (kestrova/'s entry is not that of a new subfolder)."""
    for entry in (path, os.path.dirname(path)):
        if entry in table:
            return entry, table[entry]
    return None


def imported(tree, package):
    """The kestrova modules that a module of `package` imports, with lines."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "kestrova":
                    yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[:len(package.split(".")) - node.level + 1]
                name = ".".join(base + ([node.module] if node.module else []))
            else:
                name = node.module or ""
            if name.split(".")[0] != "kestrova":
                continue
            # `from . import x` may name a module: each name is checked as one.
            for alias in node.names:
                yield node.lineno, name + "." + alias.name


def module_path(name, python):
    """The path from python/ of the module or package that `name` is (the
    longest prefix of it that is a file or folder of the tree)."""
    parts = name.split(".")
    while parts:
        path = "/".join(parts)
        if os.path.isfile(os.path.join(python, path + ".py")):
            return path + ".py"
        if os.path.isdir(os.path.join(python, path)):
            return path + "/__init__.py"
        parts.pop()
    return None


def main(source):
    python = os.path.join(source, "python")
    table = floors(source)
    upward = False
    said = set()
    graph = {}  # module -> the modules of the package that it imports
    for folder, folders, files in os.walk(os.path.join(python, "kestrova")):
        folders[:] = sorted(name for name in folders if name != "__pycache__")
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.relpath(os.path.join(folder, name), python)
            package = os.path.dirname(path).replace("/", ".")
            mine = floor_of(path, table)
            if mine is None:
                print("NO FLOOR: %s is in no floor of %s" % (path, CHAPTER))
                upward = True
                continue
            with open(os.path.join(python, path), encoding="utf-8") as f:
                tree = ast.parse(f.read(), path)
            for line, target in imported(tree, package):
                target_path = module_path(target, python)
                if target_path and target_path != path:
                    graph.setdefault(path, set()).add(target_path)
                theirs = floor_of(target_path, table) if target_path else None
                # A floor's folders and modules (those on one line of the
                # table) make one layer, whose parts import each other freely.
                if theirs is None or theirs[1] == mine[1]:
                    continue
                if theirs[1] < mine[1]:
                    text = "%s (floor %d) -> %s (floor %d)" % (mine[0], mine[1], theirs[0],
                                                              theirs[1])
                else:
                    text = "UPWARD: %s:%d imports %s (floor %d from %d)" % (
                        path, line, target, theirs[1], mine[1])
                    upward = True
                if text not in said:
                    said.add(text)
    for text in sorted(said):
        print(text)
    for circle in circles(graph):
        print("CIRCLE: " + " -> ".join(circle + circle[:1]))
        upward = True
    return 1 if upward else 0


def circles(graph):
    """The circles of imports: one per strongly connected set of modules
    (Tarjan's), each as a path through it."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(path_through(graph, sorted(group)))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def path_through(graph, group):
    """A circle of imports from the first module of `group` back to it."""
    start, members = group[0], set(group)
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for other in sorted(graph.get(node, ())):
            if other == start:
                return paths[node]
            if other in members and other not in paths:
                paths[other] = paths[node] + [other]
                queue.append(other)
    return group


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else
                  os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
