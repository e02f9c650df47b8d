// Two named threads that call methods, throw and catch, and end before main does.
public class Workers {
    static int depth(int n) {
        if (n == 0) throw new IllegalStateException("bottom");
        return depth(n - 1) + 1;
    }

    static void work() {
        for (int i = 0; i < 50; i++) {
            try {
                depth(i % 7);
            } catch (IllegalStateException e) {
                // expected
            }
        }
    }

    static class Job implements Runnable {
        public void run() {
            work();
        }
    }

    public static void main(String[] args) throws Exception {
        Thread a = new Thread(new Job(), "worker-1");
        Thread b = new Thread(new Job(), "worker-2");
        a.start();
        b.start();
        a.join();
        b.join();
        work();
        System.out.println("workers done");
    }
}
