// Eight threads calling the same methods.
public class Workers8 {
  static int sink;

  static synchronized void work(int i) {
    sink += i;
  }

  static void loop(int n) {
    for (int i = 0; i < n; i++) work(i);
  }

  static class W extends Thread {
    W(int k) {
      super("w" + k);
    }

    @Override
    public void run() {
      loop(500);
    }
  }

  public static void main(String[] args) throws Exception {
    Thread[] threads = new Thread[8];
    for (int t = 0; t < threads.length; t++) threads[t] = new W(t);
    for (Thread t : threads) t.start();
    for (Thread t : threads) t.join();
    System.out.println("sink " + sink);
  }
}
