package kbverify;

import java.util.ArrayList;
import java.util.List;
import java.util.function.IntBinaryOperator;
import java.util.function.Supplier;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

// Lambdas, method references, streams and default methods (interfaces are left unedited).
public class Lambdas {
    interface Shape {
        double area();

        default String describe() {
            return getClass().getSimpleName() + " " + Math.round(area());
        }
    }

    static class Box implements Shape {
        final double w, h;

        Box(double w, double h) {
            this.w = w;
            this.h = h;
        }

        @Override
        public double area() {
            return w * h;
        }
    }

    static int apply(IntBinaryOperator op, int a, int b) {
        return op.applyAsInt(a, b);
    }

    public static void run() {
        List<Box> boxes = new ArrayList<>();
        for (int i = 1; i <= 4; i++) boxes.add(new Box(i, i + 0.5));
        Main.say("lambdas " + boxes.stream().map(Shape::describe).collect(Collectors.joining(",")));
        Supplier<String> s = () -> "boxes:" + boxes.size();
        Main.say("lambdas " + s.get() + " " + apply((a, b) -> a * b, 6, 7) + " " + apply(Math::max, 3, 9));
        Main.say("lambdas " + IntStream.range(0, 20).filter(i -> i % 3 == 0).sum());
        try {
            boxes.forEach(b -> {
                if (b.w > 3) throw new IllegalStateException("too wide " + b.w);
            });
        } catch (IllegalStateException e) {
            Main.say("lambda threw " + e.getMessage());
        }
    }
}
