#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The library's source files call each other downwards only. Each object
of the internal archive needs (nm: undefined) what another defines; those
needs form a graph between source files, which must have no loop and must
follow the layers: the runtime on the readers, the readers on the JSON
helpers and the defaults database, those on the logging core.

Usage: layers_test.py ARCHIVE
"""
import os
import re
import subprocess
import sys

# Higher layers may use lower ones (and their own), never the reverse. A
# new source file must be placed here.
LAYERS = {
    "log": 0,
    "json_helpers": 1,
    "config_files": 2,
    "defaults_db": 2,
    "netclock_conf": 3,
    "netrecv_conf": 3,
    "netsend_conf": 3,
    "srtp_common": 3,
    "supermain": 4,
}
# Strong definitions only: an inline function or template instance that
# several objects carry (weak, V or W) belongs to none of them.
DEFINED = set("TDBRGSCi")


def symbols(archive):
    """{source: (defined, undefined)} from nm's portable output."""
    out = subprocess.run(["nm", "-P", "-A", archive], check=True, capture_output=True,
                         text=True).stdout
    files = {}
    for line in out.splitlines():
        match = re.match(r"[^\[]*\[([^\]]+)\]: (\S+) (\S)", line)
        if not match:
            continue
        member, name, kind = match.groups()
        source = os.path.basename(member).split(".")[0]
        defined, undefined = files.setdefault(source, (set(), set()))
        if kind == "U":
            undefined.add(name)
        elif kind in DEFINED and not name.startswith(".L"):
            defined.add(name)
    return files


def demangle(name):
    out = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
    return out or name


def find_loop(edges):
    """A list of files forming a loop, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    files = symbols(sys.argv[1])
    failures = []
    unknown = sorted(set(files) - set(LAYERS))
    if unknown:
        failures.append("source files without a layer in layers_test.py: " + ", ".join(unknown))
    missing = sorted(set(LAYERS) - set(files))
    if missing:
        failures.append("layers name files the archive does not hold: " + ", ".join(missing))

    owner = {}
    for source, (defined, _) in files.items():
        for name in defined:
            owner[name] = source
    edges = {}
    why = {}
    for source, (_, undefined) in files.items():
        for name in undefined:
            target = owner.get(name)
            if target and target != source:
                edges.setdefault(source, set()).add(target)
                why.setdefault((source, target), set()).add(name)

    for (source, target), names in sorted(why.items()):
        shown = ", ".join(sorted(demangle(n) for n in names))
        print("%s -> %s: %s" % (source, target, shown))
        if LAYERS.get(source, 99) < LAYERS.get(target, 99):
            failures.append("%s calls up into %s: %s" % (source, target, shown))

    loop = find_loop(edges)
    if loop:
        failures.append("loop between files: " + " -> ".join(loop))

    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
