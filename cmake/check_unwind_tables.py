#!/usr/bin/env python3
"""Fails when a binary holds an unwind entry that covers no code.

GCC 12 can leave a function's cold part empty and still give it an unwind
entry (FDE) of length zero. GNU ld drops such entries; lld keeps them, and the
empty entry then starts where the next function's entry starts. The unwinder
looks entries up by start address, can find the empty one, and an exception
passing through that function ends the process with abort() instead of
reaching its handler.

usage: check_unwind_tables.py --readelf READELF FILE...
"""

import argparse
import re
import subprocess
import sys

FDE = re.compile(r"^\w+ \w+ \w+ FDE cie=\w+ pc=([0-9a-f]+)\.\.([0-9a-f]+)", re.M)
SYMBOL = re.compile(r"^\s*\d+: ([0-9a-f]+)\s+\d+ FUNC\s+\w+\s+\w+\s+\w+ (.+)$", re.M)


def empty_entries(readelf, path):
    """Returns the start addresses of the file's empty entries, or raises
    ValueError when the file has no unwind entry that could be read."""
    frames = subprocess.run([readelf, "--debug-dump=frames", path], capture_output=True, text=True,
                            check=True).stdout
    ranges = [(int(start, 16), int(end, 16)) for start, end in FDE.findall(frames)]
    if not ranges:
        raise ValueError("no unwind entry read (is it a C++ binary, and does readelf print FDEs as expected?)")
    return sorted({start for start, end in ranges if start == end})


def functions_at(readelf, path, addresses):
    symbols = subprocess.run([readelf, "--syms", "--wide", "--demangle", path], capture_output=True, text=True,
                             check=True).stdout
    names = {}
    for value, name in SYMBOL.findall(symbols):
        names.setdefault(int(value, 16), []).append(name)
    return {address: names.get(address, ["?"]) for address in addresses}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failed = False
    for path in args.files:
        try:
            empty = empty_entries(args.readelf, path)
        except (ValueError, subprocess.CalledProcessError) as error:
            print(f"{path}: {error}")
            failed = True
            continue
        if not empty:
            continue
        failed = True
        print(f"{path}: {len(empty)} unwind entries of length zero:")
        for address, names in functions_at(args.readelf, path, empty).items():
            print(f"  {address:#x}: {' / '.join(names)}")
    if failed:
        print("An exception that passes through a function listed above aborts the process. "
              "Compile with GCC's -fno-reorder-blocks-and-partition (CMakeLists.txt does) or link with GNU ld.")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
