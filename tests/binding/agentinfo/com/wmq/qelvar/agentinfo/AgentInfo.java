package com.wmq.qelvar.agentinfo;

// The instrumentation class as the client leaves it: the nine natives and profile declared.
public final class AgentInfo {
    public static boolean profile;

    public static native void methodEntry();

    public static native void methodExit();

    public static native void methodEntryNative();

    public static native void methodExitNative();

    public static native void methodEntryFiltered();

    public static native void methodExitFiltered();

    public static native void methodEntryNativeFiltered();

    public static native void methodExitNativeFiltered();

    public static native void lineExecute(int line);

    private AgentInfo() {
    }
}
