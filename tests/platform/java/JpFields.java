// Static and instance fields, interfaces, a constructor and a static initialiser.
import java.io.Serializable;

public class JpFields implements JpShape, Serializable {
    static final long serialVersionUID = 1L;
    static int counter;
    static String label = "fields";
    private final double width;
    protected int[] cells;
    Object other;

    JpFields(double width) {
        this.width = width;
        this.cells = new int[2];
    }

    public double area() {
        return width
            * width;
    }

    abstract static class Base {
        abstract int size();
    }
}
