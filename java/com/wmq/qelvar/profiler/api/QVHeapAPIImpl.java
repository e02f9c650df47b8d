package com.wmq.qelvar.profiler.api;

/**
 * Control of heap recording from inside the measured program. Every request returns false when
 * the program is not being measured.
 */
public final class QVHeapAPIImpl {
    private QVHeapAPIImpl() {
    }

    /** No longer supported: prints a warning and does nothing. */
    public static native void Suspend();

    /** Takes a heap snapshot; a null name gives the default name. */
    public static native boolean Save(String name);

    public static native boolean Clear();

    public static native boolean ResumeRecording();

    public static native boolean PauseRecording();

    public static native boolean SetCheckpoint();

    public static native boolean ClearCheckpoint();

    public static native boolean IsRunning();

    public static native boolean IsRecording();
}
