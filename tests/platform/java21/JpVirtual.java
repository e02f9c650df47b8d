// Virtual threads that park at every level of a recursion, so that each leaves its carrier with
// its frames on the stack and goes on on another, then wait on a shared monitor (which unmounts
// them too); some still park when the program ends.
public class JpVirtual {
  static final Object lock = new Object();

  static int recurse(int n) throws InterruptedException {
    Thread.sleep(1);
    if (n == 0) return 0;
    int r = recurse(n - 1) + 1;
    Thread.sleep(1);
    return r;
  }

  static void work() {
    try {
      for (int i = 0; i < 3; i++) recurse(6);
      rendezvous();
    } catch (InterruptedException e) {
      throw new RuntimeException(e);
    }
  }

  static void rendezvous() throws InterruptedException {
    synchronized (lock) {
      lock.wait(1);
    }
  }

  static void linger() {
    try {
      Thread.sleep(600000);
    } catch (InterruptedException e) {
      // the program ends first
    }
  }

  public static void main(String[] args) throws Exception {
    int n = Integer.parseInt(args[0]);
    int lingering = args.length > 1 ? Integer.parseInt(args[1]) : 0;
    for (int i = 0; i < lingering; i++)
      Thread.ofVirtual().name("jp-linger-" + i).start(JpVirtual::linger);
    Thread[] threads = new Thread[n];
    for (int i = 0; i < n; i++)
      threads[i] = Thread.ofVirtual().name("jp-virtual-" + i).start(JpVirtual::work);
    for (Thread t : threads) t.join();
    System.out.println("JpVirtual done " + n);
  }
}
