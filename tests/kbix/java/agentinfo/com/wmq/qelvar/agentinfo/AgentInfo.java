package com.wmq.qelvar.agentinfo;

import java.util.concurrent.atomic.AtomicLong;

// A stand-in for the agent's instrumentation class that only counts the calls instrumented code
// makes, and tells the counts on the error stream when the VM exits.
public class AgentInfo {
    private static final AtomicLong entries = new AtomicLong();
    private static final AtomicLong exits = new AtomicLong();
    private static final AtomicLong handlerExits = new AtomicLong();
    private static final AtomicLong lines = new AtomicLong();

    static {
        Runtime.getRuntime().addShutdownHook(new Thread() {
            public void run() {
                System.err.println("agentinfo entries=" + entries.get() + " exits="
                        + (exits.get() + handlerExits.get()) + " handlerExits=" + handlerExits.get()
                        + " lines=" + lines.get());
            }
        });
    }

    public static void methodEntry() {
        entries.incrementAndGet();
    }

    public static void methodExit() {
        exits.incrementAndGet();
    }

    public static void methodExitNative() {
        handlerExits.incrementAndGet();
    }

    public static void lineExecute(int line) {
        lines.incrementAndGet();
    }
}
