package instrfix;

// Recursion until the stack overflows; the error is caught and the program carries on.
public class Overflow {
    static int depth;

    static int down(int n) {
        depth++;
        return down(n + 1) + 1;
    }

    public static void main(String[] args) {
        int caught = 0;
        for (int i = 0; i < 3; i++) {
            depth = 0;
            try {
                down(0);
            } catch (StackOverflowError e) {
                caught++;
            }
        }
        System.out.println("overflows caught " + caught + (depth > 100 ? " deep" : " shallow"));
    }
}
