package kbrun;

import java.util.ArrayList;
import java.util.List;

// A program that runs every control-flow shape instrumentation must keep: its output must not
// change when its classes are instrumented, and every entered method must be left again, also
// when exceptions pass through it.
public class Main {
    static int counter;
    static final List<String> log = new ArrayList<String>();

    static {
        counter = spin(5) + 10;
    }

    private final Object lock = new Object();
    private int total;

    // The loop's first instruction is at pc 0 and the loop jumps back to it.
    static int spin(int n) {
        for (;;) {
            if (--n < 0) return n;
        }
    }

    static int nested(int a, int b) {
        int sum = 0;
        outer:
        for (int i = 0; i < a; i++) {
            for (int j = 0; j < b; j++) {
                if (j > i) continue outer;
                if ((i * j) % 7 == 3) break outer;
                sum += i + j;
            }
        }
        do {
            sum++;
        } while (sum % 4 != 0);
        return sum;
    }

    static int depth(int n) {
        if (n == 0) throw new IllegalStateException("bottom");
        return depth(n - 1) + 1;
    }

    static String through(int n) {
        try {
            return "depth " + depth(n);
        } catch (IllegalStateException e) {
            return "caught " + e.getMessage() + " after " + n;
        } finally {
            counter++;
        }
    }

    static int guarded(int x) {
        try {
            if (x < 0) throw new IllegalArgumentException("negative");
            return 100 / x;
        } catch (ArithmeticException e) {
            return -1;
        } finally {
            counter += 2;
        }
    }

    synchronized int lockedMethod(int by) {
        total += by;
        return total;
    }

    int locked(int by) {
        synchronized (lock) {
            total += by;
            if (total > 20) return total;
        }
        return -total;
    }

    static String kind(int x) {
        switch (x) {
            case 0: return "zero";
            case 1: return "one";
            case 2: return "two";
            case 3: return "three";
            default: return "many";
        }
    }

    static int sparse(int x) {
        switch (x) {
            case -100000: return 1;
            case 7: return 2;
            case 100000: return 3;
            default: return 0;
        }
    }

    static int padded1(int x) {
        int y = x;
        switch (y) {
            case 5: return 50;
            case 6: return 60;
            case 7: return 70;
            default: return -1;
        }
    }

    static int padded2(long l, int x) {
        int y = x + (int) l;
        switch (y) {
            case 10: return 1;
            case 11: return 2;
            case 12: return 3;
            default: return 4;
        }
    }

    static String word(String s) {
        switch (s) {
            case "alpha": return "A";
            case "beta": return "B";
            default: return "?";
        }
    }

    static void uncaught(int n) {
        if (n > 0) {
            uncaught(n - 1);
            return;
        }
        Object o = null;
        o.hashCode();
    }

    static int manyLocals(int seed) {
        int a0 = seed, a1 = a0 + 1, a2 = a1 + 1, a3 = a2 + 1, a4 = a3 + 1, a5 = a4 + 1;
        long b0 = a5, b1 = b0 * 2, b2 = b1 * 2, b3 = b2 * 2;
        double c0 = b3, c1 = c0 / 2, c2 = c1 / 2;
        return a0 + a1 + a2 + a3 + a4 + a5 + (int) (b0 + b1 + b2 + b3) + (int) (c0 + c1 + c2);
    }

    static class Shape {
        final String name;
        final int sides;

        Shape(String name, int sides) {
            if (sides < 0) throw new IllegalArgumentException("sides");
            this.name = name;
            this.sides = sides;
        }

        Shape(int sides) {
            this(sides == 4 ? "square" : "shape", sides);
        }

        public String toString() {
            return name + "/" + sides;
        }
    }

    static class Square extends Shape {
        Square() {
            super(4);
        }
    }

    class Inner {
        int value() {
            return total + counter;
        }
    }

    public static void main(String[] args) throws Exception {
        Main m = new Main();
        log.add("spin " + spin(3));
        log.add("nested " + nested(6, 5));
        for (int i = 0; i < 4; i++) log.add(through(i));
        log.add("guarded " + guarded(5) + " " + guarded(0));
        try {
            guarded(-1);
        } catch (IllegalArgumentException e) {
            log.add("passed through: " + e.getMessage());
        }
        for (int i = 0; i < 5; i++) m.lockedMethod(i);
        log.add("locked " + m.locked(3) + " " + m.locked(30));
        for (int i = -1; i < 5; i++) log.add(kind(i) + " " + sparse(i == 0 ? 7 : i * 100000));
        log.add("padded " + padded1(6) + " " + padded2(5L, 6));
        log.add("word " + word("alpha") + word("beta") + word("gamma"));
        try {
            uncaught(3);
        } catch (NullPointerException e) {
            log.add("null pointer passed through four frames");
        }
        log.add("locals " + manyLocals(3) + " " + Wide.many(1));
        try {
            Wide.many(-1);
        } catch (IllegalStateException e) {
            log.add("thrown through the wide method: " + e.getMessage());
        }
        log.add(new Square() + " " + new Shape("tri", 3));
        try {
            new Shape("bad", -1);
        } catch (IllegalArgumentException e) {
            log.add("constructor threw " + e.getMessage());
        }
        log.add("inner " + m.new Inner().value());
        Thread t = new Thread(new Runnable() {
            public void run() {
                log.add("thread " + spin(2));
            }
        });
        t.start();
        t.join();
        log.add("counter " + counter);
        for (String s : log) System.out.println(s);
    }
}
