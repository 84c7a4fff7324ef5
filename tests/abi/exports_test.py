#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The shared library's dynamic symbol table holds exactly the names the
version script lists, all under its version node, and a sound soname."""
import re
import subprocess
import sys


def version_script_names(path):
    text = re.sub(r'/\*.*?\*/', '', open(path).read(), flags=re.S)
    match = re.search(r'global:(.*?)local:', text, flags=re.S)
    if not match:
        sys.exit(f'{path}: no global: ... local: section')
    node = re.match(r'\s*(\w+)\s*\{', text).group(1)
    names = [n.strip() for n in match.group(1).split(';') if n.strip()]
    return node, names


def main():
    library, script = sys.argv[1], sys.argv[2]
    node, listed = version_script_names(script)
    failures = []
    if len(listed) != len(set(listed)):
        failures.append('the version script lists a name twice')
    if len(set(listed)) != 40:
        failures.append(f'the version script lists {len(set(listed))} names, not 40')

    nm = subprocess.run(['nm', '-D', '--defined-only', library], check=True,
                        capture_output=True, text=True).stdout
    defined = {}
    for line in nm.splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        name, _, version = fields[2].partition('@')
        if name == node and fields[1] == 'A':
            continue  # the version node itself
        defined[name] = version.lstrip('@')

    extra = sorted(set(defined) - set(listed))
    missing = sorted(set(listed) - set(defined))
    unversioned = sorted(n for n, v in defined.items() if v != node)
    if extra:
        failures.append('exported but not listed: ' + ' '.join(extra))
    if missing:
        failures.append('listed but not exported: ' + ' '.join(missing))
    if unversioned:
        failures.append(f'not under {node}: ' + ' '.join(unversioned))

    # Used, never defined: a service's own definition must interpose.
    undefined = subprocess.run(['nm', '-D', '--undefined-only', library], check=True,
                               capture_output=True, text=True).stdout.split()
    if 'GST_CAT_DEFAULT' not in [u.partition('@')[0] for u in undefined]:
        failures.append('GST_CAT_DEFAULT is not taken from outside the library')

    dynamic = subprocess.run(['readelf', '-d', library], check=True,
                             capture_output=True, text=True).stdout
    soname = re.search(r'\(SONAME\)\s+Library soname: \[(.*?)\]', dynamic)
    if not soname or soname.group(1) != 'libtamberlo.so.0':
        failures.append(f'soname is {soname.group(1) if soname else "missing"}')

    for f in failures:
        print('FAIL:', f)
    print(f'{len(defined)} defined dynamic symbols checked against {script}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
