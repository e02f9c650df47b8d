#!/usr/bin/env python3
"""Prints the line records of a coverage snapshot for the classes whose names start with a
prefix, one "class line hits" per line in class and line order, then "calls class method n"
for every method call count of those classes. Reads the file with the tests' own reader."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qv_read  # noqa: E402


def main():
    prefix, path = sys.argv[1], sys.argv[2]
    out = qv_read.read(path)
    classes = {c['id']: c['name'] for c in out['classes']}
    rows = []
    for rec in out['lines']:
        method = out['methods'].get(str(rec['method']))
        span = out['method_lines'].get(str(rec['method']))
        if method is None or span is None:
            continue
        name = classes.get(method['cls'], '')
        if name.startswith(prefix):
            rows.append((name, span['first'] + rec['index'], rec.get('hits', 0)))
    merged = {}
    for name, line, hits in rows:
        merged[(name, line)] = merged.get((name, line), 0) + hits
    for (name, line) in sorted(merged):
        print('%s %d %d' % (name, line, merged[(name, line)]))
    for mid, calls in sorted(out['calls'].items(), key=lambda kv: int(kv[0])):
        method = out['methods'].get(mid)
        if method is not None and classes.get(method['cls'], '').startswith(prefix):
            print('calls %s %s %d' % (classes[method['cls']], method['name'], calls))


if __name__ == '__main__':
    main()
