package com.wmq.qelvar.jvmpi;

/**
 * The calls the VM layer puts into every method it can edit: entry at the start, exit before each
 * return and in a handler that rethrows. The layer binds both natives when the VM has started;
 * no probe goes into any class before that.
 */
public final class MethodProbe {
    private MethodProbe() {
    }

    public static native void entry(int method);

    public static native void exit(int method);
}
