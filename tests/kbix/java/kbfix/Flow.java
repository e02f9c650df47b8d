package kbfix;

// Control flow that code insertion must keep: loops (one starting at pc 0), handlers,
// synchronized blocks and switches at every alignment.
public class Flow {
    private final Object lock = new Object();
    private int counter;

    // The loop's first instruction is at pc 0 and the loop jumps back to it.
    public static int spin(int n) {
        for (;;) {
            if (--n < 0) return n;
        }
    }

    public static int nested(int a, int b) {
        int sum = 0;
        for (int i = 0; i < a; i++) {
            for (int j = 0; j < b; j++) {
                if ((i + j) % 3 == 0) continue;
                sum += i * j;
            }
            while (sum > 1000) sum -= 7;
        }
        do {
            sum++;
        } while (sum % 5 != 0);
        return sum;
    }

    public static int guarded(int x) {
        try {
            if (x < 0) throw new IllegalArgumentException("negative");
            return 100 / x;
        } catch (ArithmeticException e) {
            return -1;
        } finally {
            Sink.count++;
        }
    }

    public static String nestedTry(String s) {
        try {
            try {
                return s.substring(3);
            } finally {
                Sink.count += 2;
            }
        } catch (RuntimeException e) {
            return "short";
        }
    }

    public int locked(int by) {
        synchronized (lock) {
            counter += by;
            if (counter > 10) return counter;
        }
        return -counter;
    }

    public synchronized int lockedMethod() {
        return ++counter;
    }

    // Dense cases give tableswitch, sparse ones lookupswitch; the code before each switch puts
    // it at pc 1, 2, 3 and 4 (padding 2, 1, 0 and 3).
    public static int table1(int x) {
        switch (x) {
            case 0: return 10;
            case 1: return 11;
            case 2: return 12;
            case 3: return 13;
            default: return -1;
        }
    }

    public static int table2(int x) {
        switch (-x) {
            case 0: return 20;
            case 1: return 21;
            case 2: return 22;
            default: return -2;
        }
    }

    public static int table3(int x) {
        switch (x + 1) {
            case 5: return 35;
            case 6: return 36;
            case 7: return 37;
            default: return -3;
        }
    }

    public static int table4(int x) {
        switch (x + 100) {
            case 100: return 40;
            case 101: return 41;
            case 102: return 42;
            default: return -4;
        }
    }

    public static int lookup1(int x) {
        switch (x) {
            case -100000: return 1;
            case 7: return 2;
            case 100000: return 3;
            default: return 0;
        }
    }

    public static int lookup2(int x) {
        switch (-x) {
            case -5000: return 1;
            case 3: return 2;
            case 90000: return 3;
            default: return 0;
        }
    }

    public static int lookup3(int x) {
        switch (x + 1) {
            case 1: return 1;
            case 1000: return 2;
            case 1000000: return 3;
            default: return 0;
        }
    }

    public static int lookup4(int x) {
        switch (x + 100) {
            case 2: return 1;
            case 2000: return 2;
            case 200000: return 3;
            default: return 0;
        }
    }

    public static String strings(String s) {
        switch (s) {
            case "one": return "1";
            case "two": return "2";
            default: return "?";
        }
    }

    public static int run() {
        int r = spin(5) + nested(7, 9) + guarded(4) + guarded(0) + nestedTry("abcdef").length();
        Flow f = new Flow();
        r += f.locked(3) + f.lockedMethod();
        for (int i = -1; i < 5; i++) {
            r += table1(i) + table2(-i) + table3(i + 4) + table4(i) + lookup1(i) + lookup2(i);
            r += lookup3(i) + lookup4(i);
        }
        r += strings("two").length();
        return r;
    }
}

class Sink {
    static int count;
}
