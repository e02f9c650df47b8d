// Known lines, fields and methods for the class records.
public class Lines {
    int a;
    static int b;
    volatile String c;

    public static void main(String[] args) {
        Lines l = new Lines();
        int x = l.twice(3);
        if (x > 5) {
            System.out.println("Lines " + x);
        }
    }

    int twice(int v) {
        a = v;
        return v * 2;
    }
}
