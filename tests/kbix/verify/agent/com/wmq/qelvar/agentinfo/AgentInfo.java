package com.wmq.qelvar.agentinfo;

// Counts the calls that instrumented code makes, per thread, and reports them when the VM ends:
// entries, exits (before a return and from the exit handler), line calls, and any exit that
// found no entry open on its thread.
public class AgentInfo {
    private static long entries, exits, handlerExits, lines, unmatched;
    private static final ThreadLocal<int[]> depth = new ThreadLocal<int[]>() {
        @Override
        protected int[] initialValue() {
            return new int[1];
        }
    };

    static {
        Runtime.getRuntime().addShutdownHook(new Thread() {
            @Override
            public void run() {
                synchronized (AgentInfo.class) {
                    System.err.println("AgentInfo entries=" + entries + " exits=" + (exits + handlerExits)
                            + " handler=" + handlerExits + " lines=" + lines + " unmatched=" + unmatched);
                }
            }
        });
    }

    private static synchronized void enter() {
        entries++;
        depth.get()[0]++;
    }

    private static synchronized void leave(boolean handler) {
        if (handler) handlerExits++; else exits++;
        int[] d = depth.get();
        if (--d[0] < 0) {
            unmatched++;
            d[0] = 0;
        }
    }

    public static void methodEntry() { enter(); }
    public static void methodExit() { leave(false); }
    public static void methodEntryNative() { enter(); }
    public static void methodExitNative() { leave(true); }
    public static void methodEntryFiltered() { enter(); }
    public static void methodExitFiltered() { leave(false); }
    public static void methodEntryNativeFiltered() { enter(); }
    public static void methodExitNativeFiltered() { leave(true); }
    public static synchronized void lineExecute(int line) { lines++; }
}
