package kbfix;

import java.util.ArrayList;
import java.util.List;
import java.util.function.IntBinaryOperator;
import java.util.function.Supplier;

// Constructors that call this() and super(), a record, lambdas, method references and string
// concatenation (the last three through invokedynamic).
public class Shapes {
    record Point(int x, int y) {
        Point {
            if (x < 0) throw new IllegalArgumentException("x");
        }

        int manhattan() {
            return Math.abs(x) + Math.abs(y);
        }
    }

    static class Base {
        final String name;

        Base(String name) {
            this.name = name;
        }
    }

    static class Square extends Base {
        final int side;

        Square(int side) {
            this("square", side);
        }

        Square(String name, int side) {
            super(name + side);
            this.side = side < 0 ? -side : side;
        }

        Square(long side) {
            super(side > 0 ? "long" : "negative");
            this.side = (int) side;
        }
    }

    static int apply(IntBinaryOperator op, int a, int b) {
        return op.applyAsInt(a, b);
    }

    public static String describe(int n) {
        List<Point> points = new ArrayList<>();
        for (int i = 0; i < n; i++) points.add(new Point(i, n - i));
        int total = 0;
        for (Point p : points) total += p.manhattan();
        Supplier<String> s = () -> "points:" + points.size();
        int product = apply((a, b) -> a * b, n, 3) + apply(Math::max, n, 4);
        Square sq = new Square(n);
        Square sl = new Square(9L);
        return s.get() + " total=" + total + " product=" + product + " " + sq.name + "/" + sq.side
                + " " + sl.name + " " + new Point(1, 2);
    }
}
