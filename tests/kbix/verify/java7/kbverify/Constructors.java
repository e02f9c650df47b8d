package kbverify;

// Exceptions through constructors: before the call initialising this (while its arguments are
// computed), inside the superclass's constructor, and after it; this() chains, a loop whose
// head is the first instruction after super(), inner and anonymous classes.
public class Constructors {
    static class Parent {
        final int value;

        Parent(int x) {
            if (x < 0) throw new IllegalStateException("parent refused " + x);
            value = x;
        }
    }

    static class Child extends Parent {
        final String label;

        Child(int x) {
            super(check(x));
            if (x == 0) throw new IllegalArgumentException("child refused 0");
            label = "child" + x;
        }

        Child(String s) {
            super(s == null ? 1 : s.length());
            label = s;
        }

        Child() {
            this(7);
        }

        static int check(int x) {
            if (x > 100) throw new RuntimeException("argument refused " + x);
            return x;
        }
    }

    // The do-while's head is the first instruction after the call initialising this.
    static class Looper {
        int count;

        Looper(int n) {
            do {
                count++;
                n--;
            } while (n > 0);
        }
    }

    class Inner {
        final int twice;

        Inner(int x) {
            if (x < 0) throw new IllegalArgumentException("inner refused");
            twice = 2 * x + base;
        }
    }

    int base = 3;

    static class Initialised {
        final int[] values;

        {
            if (Counter.hits < 0) throw new IllegalStateException("never");
        }

        Initialised(int n) {
            values = new int[n];
        }
    }

    static void run() {
        int[] inputs = {5, -1, 0, 200};
        for (int x : inputs) {
            try {
                Child c = new Child(x);
                Main.say("child " + c.value + " " + c.label);
            } catch (RuntimeException e) {
                Main.say("constructor threw " + e.getMessage());
            }
        }
        Main.say("child " + new Child("abc").value + " " + new Child((String) null).value + " "
                + new Child().label);
        Main.say("looper " + new Looper(4).count + " " + new Looper(0).count);
        Constructors outer = new Constructors();
        try {
            Main.say("inner " + outer.new Inner(4).twice);
            outer.new Inner(-1);
        } catch (IllegalArgumentException e) {
            Main.say("inner threw " + e.getMessage());
        }
        Object anon = new Object() {
            @Override
            public String toString() {
                return "anonymous " + new Initialised(2).values.length;
            }
        };
        Main.say(anon.toString());
        try {
            new Initialised(-1);
        } catch (NegativeArraySizeException e) {
            Main.say("initialised threw " + e.getClass().getSimpleName());
        }
    }
}
