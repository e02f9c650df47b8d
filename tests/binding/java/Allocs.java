// A known number of objects of a class of its own.
public class Allocs {
    static class AllocItem {
        long value;

        AllocItem(long v) {
            value = v;
        }
    }

    public static void main(String[] args) {
        long sum = 0;
        for (int i = 0; i < 100; i++) sum += new AllocItem(i).value;
        System.out.println("sum=" + sum);
    }
}
