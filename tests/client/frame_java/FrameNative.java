// A class with a native method that is never bound, beside an ordinary one.
public class FrameNative {
    static native void unbound();

    static int twice(int x) {
        return x * 2;
    }
}
