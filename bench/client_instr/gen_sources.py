#!/usr/bin/env python3
"""Writes N Java source files into a folder for the compiler workload: classes with fields,
loops, switches, generics, nested classes, lambdas and exceptions, each calling the next."""
import os
import sys


def source(i, n):
    nxt = (i + 1) % n
    return f'''package work;

import java.util.*;
import java.util.function.*;

public class C{i} implements Comparable<C{i}> {{
    final int id;
    private final List<String> names = new ArrayList<>();
    private final Map<String, Integer> counts = new HashMap<>();

    public C{i}(int id) {{
        this.id = id;
        for (int k = 0; k < id % 7 + 3; k++) names.add("n" + k + "_" + id);
    }}

    static final class Node<T extends Comparable<T>> {{
        T value;
        Node<T> left, right;
        Node(T value) {{ this.value = value; }}
        void insert(T v) {{
            if (v.compareTo(value) < 0) {{
                if (left == null) left = new Node<>(v); else left.insert(v);
            }} else {{
                if (right == null) right = new Node<>(v); else right.insert(v);
            }}
        }}
    }}

    public int score(String s) {{
        switch (s.length() % 5) {{
            case 0: return s.hashCode();
            case 1: return s.length() * {i};
            case 2: return counts.getOrDefault(s, 0);
            case 3: try {{ return Integer.parseInt(s); }} catch (NumberFormatException e) {{ return -1; }}
            default: return names.indexOf(s);
        }}
    }}

    public Optional<String> longest() {{
        return names.stream().filter(x -> x.length() > 2).max(Comparator.comparingInt(String::length));
    }}

    public <R> List<R> mapAll(Function<? super String, ? extends R> f) {{
        List<R> out = new ArrayList<>();
        for (String s : names) out.add(f.apply(s));
        return out;
    }}

    public long work(int rounds) {{
        long acc = 0;
        Node<Integer> root = new Node<>(id);
        for (int r = 0; r < rounds; r++) {{
            root.insert((r * 31 + id) % 97);
            acc += score("k" + r);
            if ((acc & 1) == 0) counts.merge("k" + r, 1, Integer::sum);
        }}
        return acc + new C{nxt}(id + 1).id;
    }}

    @Override
    public int compareTo(C{i} o) {{ return Integer.compare(id, o.id); }}

    @Override
    public String toString() {{ return "C{i}(" + id + ", " + names + ")"; }}
}}
'''


def main():
    dest, n = sys.argv[1], int(sys.argv[2])
    os.makedirs(os.path.join(dest, 'work'), exist_ok=True)
    for i in range(n):
        with open(os.path.join(dest, 'work', f'C{i}.java'), 'w') as f:
            f.write(source(i, n))


if __name__ == '__main__':
    main()
