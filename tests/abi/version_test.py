#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The release number is one: the header's version macros, the project
version (which names the library file) and the Debian changelog agree."""
import re
import sys


def main():
    header, version, changelog, library = sys.argv[1:5]
    text = open(header).read()
    macros = {}
    for part in ('MAJOR', 'MINOR', 'MICRO'):
        m = re.search(r'^#define TAMBERLO_VERSION_%s (\d+)$' % part, text, flags=re.M)
        if not m:
            sys.exit('%s: no TAMBERLO_VERSION_%s' % (header, part))
        macros[part] = m.group(1)
    m = re.search(r'^#define TAMBERLO_VERSION "([^"]*)"$', text, flags=re.M)
    failures = []
    from_macros = '%(MAJOR)s.%(MINOR)s.%(MICRO)s' % macros
    if from_macros != version:
        failures.append('header macros give %s, the project is %s' % (from_macros, version))
    if not m or m.group(1) != version:
        failures.append('TAMBERLO_VERSION is %s, the project is %s' % (m and m.group(1), version))
    first = open(changelog).readline()
    m = re.match(r'^\S+ \(([^)-]+)(-[^)]*)?\)', first)
    if not m or m.group(1) != version:
        failures.append('debian/changelog is at %s, the project is %s' % (m and m.group(1), version))
    if not library.endswith('.so.' + version):
        failures.append('the library file is %s, not .so.%s' % (library, version))
    for f in failures:
        print('FAIL: ' + f)
    if not failures:
        print('version %s everywhere' % version)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
