#!/usr/bin/env python3
"""Fails on any #include between folders that the layer table does not allow.

Usage: check_layers.py [--root DIR] [--table FILE]

Reads every C and C++ source of the tree (the files git knows, tracked or
not ignored; every file below DIR outside a git checkout), takes each
#include that names a header of the repository, and checks the edge from the
including file's folder to the header's folder against the table (see the
comment at the top of cmake/layers.txt). Prints one line per forbidden
include, "file:line: ...", and exits 1; exits 0 when every edge is allowed.
The table itself must not contain a cycle.
"""

import argparse
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
TEST_FILE = re.compile(r"_test\.(cpp|cc|cxx)$")
TEST_SUPPORT = "test_support/**"


class TableError(Exception):
    pass


def read_table(path):
    """The table's edges as a list of (from_pattern, to_pattern, line)."""
    edges = []
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [part.strip() for part in line.split("->")]
            if len(parts) != 2 or not all(parts) or any(" " in part for part in parts):
                raise TableError(f"{path}:{number}: expected 'FROM -> TO', got {raw.strip()!r}")
            edges.append((parts[0].rstrip("/"), parts[1].rstrip("/"), number))
    return edges


def matches(pattern, folder):
    if pattern == "**":
        return True
    if pattern.endswith("/**"):
        base = pattern[:-3]
        return folder == base or folder.startswith(base + "/")
    return folder == pattern


def find_cycle(edges):
    """A cycle among the table's plain folder-to-folder lines, or None."""
    graph = {}
    for source, target, _ in edges:
        if "*" in source or "*" in target or source == target:
            continue
        graph.setdefault(source, set()).add(target)
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                cycle = visit(target, path)
                if cycle:
                    return cycle
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node, [])
            if cycle:
                return cycle
    return None


def source_files(root):
    try:
        listing = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            check=True, capture_output=True).stdout.decode("utf-8")
        files = [name for name in listing.split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, subfolders, names in os.walk(root):
            subfolders[:] = [name for name in subfolders if not name.startswith(".")]
            for name in names:
                files.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(name.replace(os.sep, "/") for name in files
                  if name.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(root, name)))


def top_folders(root):
    return {name for name in os.listdir(root) if os.path.isdir(os.path.join(root, name)) and not name.startswith(".")}


def check(root, table):
    """The list of violations, each "file:line: text"."""
    edges = read_table(table)
    cycle = find_cycle(edges)
    if cycle:
        return [f"{table}: the table has a cycle: {' -> '.join(cycle)}"]
    tops = top_folders(root)
    problems = []
    for name in source_files(root):
        folder = os.path.dirname(name)
        is_test = bool(TEST_FILE.search(name))
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                delimiter, header = found.groups()
                if "/" not in header:
                    continue  # the including file's own folder, or a system header
                if header.split("/", 1)[0] not in tops:
                    continue  # a header of another project
                target = os.path.dirname(os.path.normpath(header)).replace(os.sep, "/")
                if target == folder:
                    continue
                allowed = any(matches(source_pattern, folder) and matches(target_pattern, target)
                              for source_pattern, target_pattern, _ in edges)
                if not allowed and is_test:
                    allowed = matches(TEST_SUPPORT, target)
                if not allowed:
                    closing = ">" if delimiter == "<" else '"'
                    problems.append(f"{name}:{number}: includes {delimiter}{header}{closing}: "
                                    f"{folder} -> {target} is not an allowed edge in {os.path.basename(table)}")
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--table", default=os.path.join(here, "layers.txt"))
    arguments = parser.parse_args(argv)
    try:
        problems = check(os.path.abspath(arguments.root), arguments.table)
    except TableError as error:
        print(error)
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} forbidden include(s)")
        return 1
    print("every include follows the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
