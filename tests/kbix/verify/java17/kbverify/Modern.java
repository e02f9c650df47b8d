package kbverify;

// Records with compact constructors, switch expressions, patterns, sealed types, text blocks.
public class Modern {
    record Point(int x, int y) {
        Point {
            if (x < 0) throw new IllegalArgumentException("x < 0");
        }

        int manhattan() {
            return Math.abs(x) + Math.abs(y);
        }
    }

    sealed interface Expr permits Num, Add {}

    record Num(int v) implements Expr {}

    record Add(Expr l, Expr r) implements Expr {}

    static int eval(Expr e) {
        if (e instanceof Num n) return n.v();
        if (e instanceof Add a) return eval(a.l()) + eval(a.r());
        throw new IllegalStateException();
    }

    static String kind(int day) {
        return switch (day) {
            case 0, 6 -> "weekend";
            case 1, 2, 3, 4, 5 -> {
                String s = "weekday";
                yield s + day;
            }
            default -> throw new IllegalArgumentException("day " + day);
        };
    }

    public static void run() {
        Main.say("record " + new Point(3, -4).manhattan() + " " + new Point(1, 2));
        try {
            new Point(-1, 0);
        } catch (IllegalArgumentException e) {
            Main.say("record threw " + e.getMessage());
        }
        Main.say("sealed " + eval(new Add(new Num(2), new Add(new Num(3), new Num(4)))));
        StringBuilder b = new StringBuilder();
        for (var d = 0; d < 8; d++) {
            try {
                b.append(kind(d)).append(' ');
            } catch (IllegalArgumentException e) {
                b.append("(").append(e.getMessage()).append(")");
            }
        }
        Main.say("switch " + b);
        String text = """
                text block
                  indented""";
        Main.say(text.lines().count() + " lines");
    }
}
