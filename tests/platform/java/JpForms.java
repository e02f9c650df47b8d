import java.util.ArrayList;
import java.util.List;
import java.util.function.IntUnaryOperator;

// Programs whose method events must be the same from JVMTI and from the layer's probes. Every
// constructor here calls mark() after the call that initialises this, so that a trace shows
// whether that call returned.
public class JpForms {
    static volatile int sink;

    static void mark() {
        sink++;
    }

    // ---- recursion ----

    static int fib(int n) {
        return n < 2 ? n : fib(n - 1) + fib(n - 2);
    }

    // ---- exceptions through several frames ----

    static void level3(int i) {
        if (i % 3 == 0) {
            throw new IllegalArgumentException("three");
        }
        mark();
    }

    static void level2(int i) {
        try {
            level3(i);
        } finally {
            mark();
        }
    }

    static void level1(int i) {
        level2(i);
    }

    static void exceptions() {
        for (int i = 0; i < 7; i++) {
            try {
                level1(i);
            } catch (IllegalArgumentException e) {
                mark();
            }
        }
    }

    // ---- constructors chaining, with exceptions ----

    static class Base {
        Base(int v) {
            super();
            mark();
            if (v < 0) {
                throw new IllegalStateException("negative");
            }
        }
    }

    static class Derived extends Base {
        Derived(int v) {
            super(v);
            mark();
        }

        Derived() {
            this(7);
            mark();
        }
    }

    static class Failing extends Derived {
        Failing(int v) {
            super(v - 10);
            mark();
        }
    }

    static void constructors() {
        sink += new Derived().hashCode() & 1;
        for (int v : new int[] {3, 12, 5}) {
            try {
                new Failing(v);
            } catch (IllegalStateException e) {
                mark();
            }
        }
    }

    // ---- static initialisers that throw ----

    static class BadInit {
        static int value = compute();

        static int compute() {
            throw new UnsupportedOperationException("no");
        }
    }

    static class GoodInit {
        static int value = fib(5);
    }

    static void initialisers() {
        sink += GoodInit.value;
        for (int i = 0; i < 2; i++) {
            try {
                sink += BadInit.value;
            } catch (Throwable e) {
                mark();
            }
        }
    }

    // ---- synchronized methods ----

    int count;

    synchronized void add(int v) {
        if (v == 5) {
            throw new RuntimeException("five");
        }
        count += v;
    }

    static synchronized void staticLocked() {
        mark();
    }

    JpForms() {
        super();
        mark();
    }

    static void locks() {
        JpForms f = new JpForms();
        for (int i = 0; i < 8; i++) {
            try {
                f.add(i);
            } catch (RuntimeException e) {
                staticLocked();
            }
        }
        sink += f.count;
    }

    // ---- threads ----

    static class Worker extends Thread {
        final int seed;

        Worker(String name, int seed) {
            super(name);
            mark();
            this.seed = seed;
        }

        @Override
        public void run() {
            sink += fib(seed);
            exceptions();
            locks();
        }
    }

    static void threads() throws InterruptedException {
        List<Worker> workers = new ArrayList<>();
        for (int i = 0; i < 3; i++) {
            workers.add(new Worker("jp-forms-" + i, 8 + i));
        }
        for (Worker w : workers) {
            w.start();
        }
        for (Worker w : workers) {
            w.join();
        }
    }

    // ---- lambdas ----

    static int apply(IntUnaryOperator op, int v) {
        return op.applyAsInt(v);
    }

    static void lambdas() {
        int base = 3;
        for (int i = 0; i < 4; i++) {
            sink += apply(x -> fib(x) + base, i);
            sink += apply(JpForms::twice, i);
        }
    }

    static int twice(int x) {
        mark();
        return 2 * x;
    }

    // ---- a deep recursion that overflows the stack ----

    static int deep(int n) {
        return deep(n + 1) + 1;
    }

    // No call in the handler: an exit call that overflows the stack itself (a frame made larger
    // while the error passes) loses its exit, which the layer reports at the next exit of an
    // enclosing method, after any call made meanwhile.
    static void overflow() {
        for (int i = 0; i < 3; i++) {
            try {
                sink += deep(0);
            } catch (StackOverflowError e) {
                sink++;
            }
        }
    }

    static void all() {
        sink += fib(12);
        exceptions();
        constructors();
        initialisers();
        locks();
        lambdas();
        overflow();
    }

    public static void main(String[] args) throws Exception {
        // Once to load and link what the programs use, once more measured alike by both forms.
        all();
        threads();
        Thread t = new Thread(JpForms::all, "jp-forms-all");
        t.start();
        t.join();
        System.out.println("JpForms done " + (sink != 0));
    }
}
