package kbverify;

import java.io.Closeable;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

// Code whose frames an edit must keep right (loops, handlers, constructors, locks, finally
// blocks, switches, wide and two-slot locals), run with its results printed. Parts that need a
// later language level live in classes that exist only in the builds for that level.
public class Main {
    static final List<String> out = new ArrayList<String>();

    static void say(String s) {
        out.add(s);
        System.out.println(s);
    }

    // A loop whose first instruction is at pc 0.
    static int spin(int n) {
        for (;;) {
            if (--n < 0) return n;
        }
    }

    static long mix(int a, long b, double c) {
        long acc = b;
        double d = c;
        for (int i = 0; i < a; i++) {
            if ((i & 1) == 0) {
                long t = acc * 31 + i;
                acc = t ^ (t >>> 7);
            } else {
                double e = d / (i + 1);
                d = e + i;
            }
        }
        return acc + (long) d;
    }

    static int guarded(int x) {
        try {
            if (x < 0) throw new IllegalArgumentException("negative");
            return 100 / x;
        } catch (ArithmeticException e) {
            return -1;
        } finally {
            Counter.hits++;
        }
    }

    static String finallyReturns(String s) {
        StringBuilder b = new StringBuilder();
        try {
            try {
                b.append(s.substring(2));
                return b.toString();
            } finally {
                b.append("!");
                Counter.hits += 2;
            }
        } catch (RuntimeException e) {
            return "short:" + b;
        }
    }

    static int finallyReplaces(int x) {
        try {
            try {
                if (x > 0) throw new IllegalStateException("inner");
                return x;
            } finally {
                if (x > 5) throw new UnsupportedOperationException("from finally");
            }
        } catch (IllegalStateException e) {
            return 1;
        } catch (UnsupportedOperationException e) {
            return 2;
        }
    }

    static class Resource implements Closeable {
        final String name;
        final boolean failOnClose;

        Resource(String name, boolean failOnClose) {
            this.name = name;
            this.failOnClose = failOnClose;
        }

        @Override
        public void close() throws IOException {
            if (failOnClose) throw new IOException("close " + name);
        }
    }

    static String resources(boolean failBody, boolean failClose) {
        try (Resource a = new Resource("a", failClose); Resource b = new Resource("b", false)) {
            if (failBody) throw new IllegalStateException("body");
            return a.name + b.name;
        } catch (IllegalStateException e) {
            return "body failed, suppressed " + e.getSuppressed().length;
        } catch (IOException e) {
            return "close failed: " + e.getMessage();
        }
    }

    private final Object lock = new Object();
    private int counter;

    int locked(int by) {
        synchronized (lock) {
            counter += by;
            if (counter > 10) throw new IllegalStateException("too many " + counter);
            synchronized (this) {
                counter++;
            }
        }
        return counter;
    }

    synchronized int lockedMethod(int x) {
        if (x == 3) throw new IllegalArgumentException("three");
        return counter += x;
    }

    static int table(int x) {
        switch (x) {
            case 0: return 10;
            case 1: return 11;
            case 2: return 12;
            case 3: return 13;
            default: return -1;
        }
    }

    static int lookup(int x) {
        switch (x + 1) {
            case -100000: return 1;
            case 7: return 2;
            case 100000: return 3;
            default: return 0;
        }
    }

    static String strings(String s) {
        switch (s) {
            case "one": return "1";
            case "two": return "2";
            default: return "?";
        }
    }

    enum Color {
        RED("r"), GREEN("g"), BLUE("b");
        final String code;

        Color(String code) {
            this.code = code;
        }
    }

    static String colors(Color c) {
        switch (c) {
            case RED: return "warm " + c.code;
            case BLUE: return "cold " + c.code;
            default: return "other " + c.code;
        }
    }

    static int deep(int n) {
        if (n == 0) throw new IllegalStateException("bottom");
        try {
            return deep(n - 1) + 1;
        } finally {
            Counter.hits++;
        }
    }

    static Object casts(Object o) {
        if (o instanceof String) return ((String) o).length();
        if (o instanceof int[]) return ((int[]) o).length;
        try {
            return (Number) o;
        } catch (ClassCastException e) {
            return "not a number";
        }
    }

    static String multiCatch(String s) {
        try {
            Object[] a = new Integer[1];
            if (s.equals("store")) a[0] = "x";
            return "parsed " + Integer.parseInt(s);
        } catch (NumberFormatException | ArrayStoreException e) {
            return e.getClass().getSimpleName();
        }
    }

    // An object made with its arguments on other lines: line calls between new and <init>,
    // frames with the object uninitialised on the stack.
    static String uninitialised(boolean flag, int n) {
        Holder h = new Holder(
                flag ? "yes" : "no",
                n > 2 ? new Holder("inner", n) : null);
        return h.toString();
    }

    static void run() {
        say("spin " + spin(5));
        say("mix " + mix(9, 7L, 2.5));
        say("guarded " + guarded(4) + " " + guarded(0));
        try {
            guarded(-1);
        } catch (IllegalArgumentException e) {
            say("guarded threw " + e.getMessage());
        }
        say("finally " + finallyReturns("abcdef") + " " + finallyReturns(null));
        say("replaces " + finallyReplaces(0) + " " + finallyReplaces(3) + " " + finallyReplaces(9));
        say("resources " + resources(false, false) + " / " + resources(true, true) + " / "
                + resources(false, true));
        Main m = new Main();
        for (int i = 0; i < 5; i++) {
            try {
                say("locked " + m.locked(3) + " method " + m.lockedMethod(i));
            } catch (RuntimeException e) {
                say("lock threw " + e.getMessage());
            }
        }
        StringBuilder sw = new StringBuilder();
        for (int i = -1; i < 5; i++) sw.append(table(i)).append(',').append(lookup(i + 5)).append(' ');
        say("switch " + sw + strings("two") + strings("x"));
        for (Color c : Color.values()) say("color " + colors(c));
        try {
            deep(20);
        } catch (IllegalStateException e) {
            say("deep threw " + e.getMessage());
        }
        say("casts " + casts("four") + " " + casts(new int[3]) + " " + casts(7) + " " + casts(m));
        say("catch " + multiCatch("12") + " " + multiCatch("x") + " " + multiCatch("store"));
        say("uninitialised " + uninitialised(true, 5) + " " + uninitialised(false, 1));
        Constructors.run();
        say("wide " + Wide.sum(3));
        say("static " + Statics.VALUE);
        say("hits " + Counter.hits);
    }

    public static void main(String[] args) throws Exception {
        run();
        // The parts of later language levels, when this build has them.
        for (String name : new String[] {"kbverify.Lambdas", "kbverify.Modern"}) {
            Class<?> c;
            try {
                c = Class.forName(name);
            } catch (ClassNotFoundException e) {
                continue;
            }
            c.getMethod("run").invoke(null);
        }
    }
}

class Counter {
    static int hits;
}

class Holder {
    final String name;
    final Object next;

    Holder(String name, Object next) {
        this.name = name;
        this.next = next;
    }

    Holder(String name, int n) {
        this(name + n, null);
    }

    @Override
    public String toString() {
        return name + (next == null ? "" : "(" + next + ")");
    }
}

class Statics {
    static final String VALUE;

    static {
        String v;
        try {
            v = "parsed " + Integer.parseInt("x1");
        } catch (NumberFormatException e) {
            v = "fallback";
        }
        VALUE = v;
    }
}
