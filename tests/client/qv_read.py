#!/usr/bin/env python3
"""An independent reader of .qvp and .qvc snapshot files, written from the file layout alone.

Prints one JSON object: the file's sections, the symbol table's classes and methods, and for a
performance file the calling-context nodes, for a coverage file the method call counts, and the
line records of either."""
import json
import struct
import sys

MAGIC = 0xCABE6DFE


class Stream:
    def __init__(self, data):
        self.d = data
        self.p = 0

    def done(self):
        return self.p >= len(self.d)

    def u8(self):
        v = self.d[self.p]
        self.p += 1
        return v

    def u16(self):
        v, = struct.unpack_from('<H', self.d, self.p)
        self.p += 2
        return v

    def u32(self):
        v, = struct.unpack_from('<I', self.d, self.p)
        self.p += 4
        return v

    def jint(self):
        v, = struct.unpack_from('<h', self.d, self.p)
        self.p += 2
        if v >= -1:
            return v
        high = v & 0x7FFF
        return (high << 16) | self.u16()

    def jshort(self):
        v, = struct.unpack_from('<b', self.d, self.p)
        self.p += 1
        if v >= -1:
            return v
        return ((v & 0x7F) << 8) | self.u8()

    def jtime(self):
        w = self.u32()
        if not w & 0x80000000:
            return w
        return ((w & 0x7FFFFFFF) << 32) | self.u32()

    def string(self):
        n = self.u16()
        s = self.d[self.p:self.p + n].decode('utf-8', 'replace')
        self.p += n
        return s


def records(data, performance, out):
    s = Stream(data)
    while not s.done():
        code = s.u8()
        if code == 39:
            run = dict(version=s.string(), zero=s.u32(), locale=s.string(), host=s.string(),
                       rate=s.u32(), os=s.string(), os_version=s.u8(), machine=s.string(),
                       start=s.jtime(), one=s.u16(), application=s.string())
            out['run'] = run
        elif code == 26:
            cid = s.u16()
            s.jtime()
            name = s.string()
            source = s.string()
            s.jint()
            count = s.jshort()
            out['classes'].append(dict(id=cid, name=name, source=source, methods=count))
        elif code == 17:
            mid = s.jint()
            cid = s.u16()
            name = s.string()
            sig = s.string()
            out['methods'][str(mid)] = dict(cls=cid, name=name, signature=sig)
        elif code == 29:
            mid = s.jint()
            out['method_lines'][str(mid)] = dict(count=s.jshort(), first=s.jint())
        elif code == 55:
            out['times'].append([s.jtime(), s.jtime(), s.jtime()])
        elif code == 60:
            s.u16()
            s.jint()
        elif code == 51:
            mid = s.jint()
            out['calls'][str(mid)] = s.jint()
        elif code == 30:
            line = dict(method=s.jint(), index=s.jshort())
            flags = s.u8() if performance else 0x1
            if flags & 0x1:
                line['hits'] = s.jint()
            if flags & 0x2:
                line['own'] = s.jtime()
            if flags & 0x4:
                line['callee'] = s.jtime()
            if flags & 0x80:
                line['objects'] = s.jint()
                line['callee_objects'] = s.jint()
            out['lines'].append(line)
        elif code == 28:
            s.string()
        elif code in (44, 45, 52):
            out['ends'].append(code)
        else:
            raise ValueError('unknown record code %d at %d' % (code, s.p - 1))


def be_time(low, high):
    micro = bool(high & 0x8000)
    v = ((high & 0x7FFF) << 32) | low
    return v * 1000 if micro else v, micro


def nodes(data):
    zero, count, count2, zero2 = struct.unpack_from('>IIII', data, 0)
    result = []
    for n in range(1, count + 1):
        r = data[16 + 36 * n:16 + 36 * (n + 1)]
        own_low, own_high, total_high, total_low = struct.unpack_from('>IHHI', r, 0)
        own, own_micro = be_time(own_low, own_high)
        total, total_micro = be_time(total_low, total_high)
        own_obj = struct.unpack_from('>H', r, 12)[0] | (r[14] << 16)
        total_obj = struct.unpack_from('>H', r, 16)[0] | (r[15] << 16)
        mid = struct.unpack_from('>H', r, 18)[0] | (r[20] << 16)
        parent = (r[21] << 16) | struct.unpack_from('>H', r, 22)[0]
        first = struct.unpack_from('>H', r, 24)[0] | (r[26] << 16)
        sibling = (r[27] << 16) | struct.unpack_from('>H', r, 28)[0]
        calls = struct.unpack_from('>H', r, 30)[0] | (r[32] << 16)
        result.append(dict(number=n, own=own, total=total, micro=own_micro or total_micro,
                           own_objects=own_obj, total_objects=total_obj,
                           method=mid if mid != 0xFFFFFF else -1, parent=parent, first=first,
                           sibling=sibling, calls=calls, recursion=r[34], end=r[35]))
    return dict(head=[zero, count, count2, zero2], nodes=result)


def read(path):
    data = open(path, 'rb').read()
    magic, = struct.unpack_from('<I', data, 0)
    order = '<' if magic == MAGIC else '>'
    magic, ident, time, size, nsec, reserved = struct.unpack_from(order + '6I', data, 0)
    if magic != MAGIC:
        raise ValueError('not a snapshot file')
    out = dict(identifier=ident, sections={}, run=None, classes=[], methods={}, method_lines={},
               times=[], calls={}, lines=[], ends=[])
    raw = {}
    for i in range(nsec):
        base = 24 + 36 * i
        endian, = struct.unpack_from('<I', data, base)
        eo = '>' if endian == 0 else '<'
        typ, ver, off, sz = struct.unpack_from(eo + '4I', data, base + 4)
        name = data[base + 20:base + 32].rstrip(b'\0').decode()
        out['sections'][name] = dict(type=typ, offset=off, size=sz)
        raw[typ] = data[off:off + sz]
    performance = 3 in raw
    out['kind'] = 'performance' if performance else 'coverage'
    records(raw.get(1, b''), performance, out)
    if 15 in raw:
        records(raw[15], performance, out)
    records(raw.get(2, b''), performance, out)
    if performance:
        out['cct'] = nodes(raw[3])
    return out


def tree_lines(out):
    """The tree from its root, one line per node: indent, method name, calls, and whether the
    node's total time is at least the sum of its children's."""
    nodes_by = {n['number']: n for n in out['cct']['nodes']}
    roots = [n for n in out['cct']['nodes'] if n['parent'] == 0]
    lines = []
    stack = [(r['number'], 0) for r in reversed(roots)]
    while stack:
        num, depth = stack.pop()
        n = nodes_by[num]
        kids = []
        k = n['first'] if not n['recursion'] else 0
        while k:
            kids.append(k)
            k = nodes_by[k]['sibling']
        name = out['methods'].get(str(n['method']), {}).get('name', '?')
        ok = n['total'] >= sum(nodes_by[k]['total'] for k in kids) and n['own'] <= n['total']
        lines.append('%s%s %d%s%s' % ('  ' * depth, name, n['calls'], ' rec' if n['recursion'] else '',
                                       '' if ok else ' BAD-TIMES'))
        for k in reversed(kids):
            stack.append((k, depth + 1))
    return lines


if __name__ == '__main__':
    out = read(sys.argv[-1])
    if '--tree' in sys.argv:
        print('\n'.join(tree_lines(out)))
    elif '--get' in sys.argv:
        print(json.dumps(out[sys.argv[sys.argv.index('--get') + 1]]))
    elif '--len' in sys.argv:
        print(len(out[sys.argv[sys.argv.index('--len') + 1]]))
    elif '--calls' in sys.argv:
        for mid, calls in sorted(out['calls'].items(), key=lambda kv: out['methods'][kv[0]]['name']):
            print('%s %d' % (out['methods'][mid]['name'], calls))
    else:
        json.dump(out, sys.stdout, indent=1)
        sys.stdout.write('\n')
