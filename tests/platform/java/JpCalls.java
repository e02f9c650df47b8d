// Calls, exceptions across frames, a native call and a probe whose call trace is checked.
public class JpCalls {
    static int sink;

    static native void nativeProbe();

    public static void run() {
        for (int i = 0; i < 3; i++) {
            a(i);
        }
        try {
            thrower(2);
        } catch (IllegalStateException e) {
            sink++;
        }
        callsNative();
        probe(); // probe call
        sink += recurse(5);
    }

    static void a(int i) {
        b(i);
    }

    static void b(int i) {
        try {
            c(i);
        } catch (RuntimeException e) {
            sink += 2;
        }
    }

    static void c(int i) {
        if (i == 1) {
            throw new RuntimeException("c");
        }
        sink += i;
    }

    static void thrower(int n) {
        if (n == 0) {
            throw new IllegalStateException();
        }
        thrower(n - 1);
    }

    static void callsNative() {
        nativeProbe();
    }

    static void probe() {
        sink++;
    }

    static int recurse(int n) {
        return n == 0 ? 0 : 1 + recurse(n - 1);
    }
}
