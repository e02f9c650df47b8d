// Call-heavy work: small static and virtual calls and a recursion that the compiler cannot fold
// away. Prints the time of the work alone, without the VM's start-up.
public class JpBench {
    static int sink;

    interface Op {
        int apply(int x);
    }

    static final class Add implements Op {
        public int apply(int x) {
            return x + 3;
        }
    }

    static final class Mix implements Op {
        public int apply(int x) {
            return x ^ (x >>> 3);
        }
    }

    static int fib(int n) {
        return n < 2 ? n : fib(n - 1) + fib(n - 2);
    }

    static int step(Op op, int x) {
        return op.apply(x) + 1;
    }

    static int work(int rounds) {
        Op[] ops = {new Add(), new Mix()};
        int acc = 0;
        for (int r = 0; r < rounds; r++) {
            acc += fib(15);
            for (int i = 0; i < 500; i++) {
                acc = step(ops[i & 1], acc);
            }
        }
        return acc;
    }

    public static void main(String[] args) {
        int rounds = Integer.parseInt(args[0]);
        java.lang.management.ThreadMXBean mx =
            java.lang.management.ManagementFactory.getThreadMXBean();
        long cpuStart = mx.getCurrentThreadCpuTime();
        long start = System.nanoTime();
        sink = work(rounds);
        long ns = System.nanoTime() - start;
        long cpu = mx.getCurrentThreadCpuTime() - cpuStart;
        System.out.println("JpBench ns=" + ns + " cpu=" + cpu + " sink=" + sink);
    }
}
