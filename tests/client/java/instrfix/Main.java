package instrfix;

// Lines that run and lines that never run, for coverage: a false branch, an uncalled method, an
// unthrown catch, a loop, a caught exception, a static initialiser, a lambda, a second thread.
// Lines ending "// +" run, lines ending "// -" never run, the others carry no code.
public class Main { // -
    static int seed;

    static {
        seed = 3; // +
    } // +

    static int never(int x) {
        return x * 1000; // -
    }

    static int loop(int n) {
        int s = 0; // +
        for (int i = 0; i < n; i++) { // +
            s += i; // +
        }
        return s; // +
    }

    static int caught(int d) {
        try {
            return 10 / d; // +
        } catch (ArithmeticException e) { // +
            return -1; // +
        }
    }

    static int unthrown(int d) {
        try {
            return 10 / d; // +
        } catch (ArithmeticException e) { // -
            return -2; // -
        }
    }

    public static void main(String[] args) throws Exception {
        int r = loop(seed + 2); // +
        if (r > 1000) { // +
            r = never(r); // -
        }
        r += caught(0) + unthrown(5); // +
        java.util.function.IntUnaryOperator twice = x -> x * 2; // +
        r = twice.applyAsInt(r); // +
        final int[] box = new int[1]; // +
        Thread t = new Thread(() -> box[0] = loop(4)); // +
        t.start(); // +
        t.join(); // +
        System.out.println("result " + r + " " + box[0]); // +
    } // +
}
