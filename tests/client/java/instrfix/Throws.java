package instrfix;

// Exceptions thrown through several instrumented frames, with finally blocks on the way.
public class Throws {
    static int unwound;

    static void level(int n) {
        try {
            if (n == 0) throw new IllegalStateException("bottom");
            level(n - 1);
        } finally {
            unwound++;
        }
    }

    static int rethrow(int n) {
        try {
            level(n);
            return 0;
        } catch (IllegalStateException e) {
            throw new RuntimeException("wrapped " + e.getMessage(), e);
        }
    }

    public static void main(String[] args) {
        int caught = 0;
        for (int i = 0; i < 20; i++) {
            try {
                rethrow(i % 6);
            } catch (RuntimeException e) {
                caught++;
            }
        }
        System.out.println("caught " + caught + " unwound " + unwound);
    }
}
