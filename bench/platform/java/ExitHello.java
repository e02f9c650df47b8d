// Prints Hello and the monotonic clock (System.nanoTime) as its last act, so that the caller can
// tell how long the VM took to exit after main.
public class ExitHello {
  public static void main(String[] args) {
    System.out.println("Hello");
    System.out.println("main-end-ns=" + System.nanoTime());
  }
}
