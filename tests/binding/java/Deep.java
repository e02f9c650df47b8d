// A deep recursion whose bottom frame is where the client takes call traces.
public class Deep {
    static int traceHere() {
        return 1;
    }

    static int down(int n) {
        return n == 0 ? traceHere() : down(n - 1) + 1;
    }

    public static void main(String[] args) {
        System.out.println("deep=" + down(Integer.parseInt(args[0])));
    }
}
