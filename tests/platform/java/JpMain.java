// Test programs for the VM layer, chosen by the first argument.
public class JpMain {
    static volatile int sink;

    static class Worker extends Thread {
        Worker(String name) {
            super(name);
        }

        @Override
        public void run() {
            if (getName().equals("jp-worker-0")) {
                Thread child = new Thread(new Runnable() {
                    public void run() {
                        JpCalls.recurse(3);
                    }
                }, "jp-child");
                child.start();
                try {
                    child.join();
                } catch (InterruptedException e) {
                    sink++;
                }
            }
            sink += JpCalls.recurse(10);
        }
    }

    static class Ender implements Runnable {
        public void run() {
            sink++;
        }
    }

    static void threads() throws Exception {
        Worker[] workers = new Worker[3];
        for (int i = 0; i < workers.length; i++) {
            workers[i] = new Worker("jp-worker-" + i);
            workers[i].start();
        }
        for (Worker w : workers) {
            w.join();
        }
        // A thread that ends while its Thread object is locked: the VM's exit code waits for
        // the lock after the thread's end has been reported.
        Thread ender = new Thread(new Ender(), "jp-ender");
        synchronized (ender) {
            ender.start();
            Thread.sleep(300);
        }
        ender.join();
    }

    static void calls() throws Exception {
        Thread t = new Thread(new Runnable() {
            public void run() {
                JpCalls.run();
            }
        }, "jp-calls");
        t.start();
        t.join();
        JpFields f = new JpFields(2.0);
        sink += (int) f.area();
        System.out.println(JpHooked.message());
    }

    static final int BLOBS = 5000;

    static void allocate() {
        JpBlob[] keep = new JpBlob[BLOBS];
        for (int i = 0; i < BLOBS; i++) {
            keep[i] = new JpBlob(i);
        }
        int[][] ints = new int[100][];
        for (int i = 0; i < ints.length; i++) {
            ints[i] = new int[777];
        }
        JpBlob[][] groups = new JpBlob[50][];
        for (int i = 0; i < groups.length; i++) {
            groups[i] = new JpBlob[3];
        }
        sink += keep.length + ints.length + groups.length;
    }

    static void alloc() throws Exception {
        Thread t = new Thread(new Runnable() {
            public void run() {
                allocate();
            }
        }, "jp-alloc");
        t.start();
        t.join();
        for (int i = 0; i < 3; i++) {
            System.gc();
            Thread.sleep(200);
        }
    }

    static final Object lock = new Object();

    static void monitors() throws Exception {
        Thread holder = new Thread(new Runnable() {
            public void run() {
                synchronized (lock) {
                    try {
                        lock.wait(300);
                    } catch (InterruptedException e) {
                        sink++;
                    }
                    try {
                        Thread.sleep(200);
                    } catch (InterruptedException e) {
                        sink++;
                    }
                }
            }
        }, "jp-holder");
        holder.start();
        Thread.sleep(400);
        synchronized (lock) {
            sink++;
        }
        holder.join();
    }

    static void stress() throws Exception {
        Thread[] ts = new Thread[4];
        final long end = System.nanoTime() + 700_000_000L;
        for (int i = 0; i < ts.length; i++) {
            final int n = i;
            ts[i] = new Thread(new Runnable() {
                public void run() {
                    Object[] ring = new Object[256];
                    int k = 0;
                    while (System.nanoTime() < end) {
                        ring[k++ & 255] = new byte[64];
                        ring[k++ & 255] = new int[16];
                        ring[k++ & 255] = new Object();
                        if (n == 0 && (k & 4095) == 0) {
                            System.gc();
                        }
                    }
                }
            }, "jp-stress-" + i);
            ts[i].start();
        }
        for (Thread t : ts) {
            t.join();
        }
    }

    static void haltNow() {
        JpHalt.now();
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "threads";
        switch (mode) {
            case "threads": threads(); break;
            case "calls": calls(); break;
            case "alloc": alloc(); break;
            case "monitors": monitors(); break;
            case "stress": stress(); break;
            case "heap": JpHeap.main(args); break;
            case "exit": System.exit(3); break;
            case "halt": haltNow(); break;
            case "boot":
                // Not on the class path: only the boot class path can have it.
                Class<?> probe = Class.forName("JpBootProbe", true, null);
                System.out.println("JpBootProbe " + probe.getMethod("where").invoke(null));
                break;
            default: throw new IllegalArgumentException(mode);
        }
        System.out.println("JpMain " + mode + " done");
    }
}
