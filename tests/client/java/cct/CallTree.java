// A program with a known call structure: main calls a() 3 times and b() 5 times, a() calls c()
// twice, b() calls c() once; then fib(15).
public class CallTree {
  static int sink;

  static void c() {
    sink++;
  }

  static void a() {
    c();
    c();
  }

  static void b() {
    c();
  }

  static int fib(int n) {
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
  }

  public static void main(String[] args) {
    for (int i = 0; i < 3; i++) a();
    for (int i = 0; i < 5; i++) b();
    sink += fib(15);
    System.out.println("sink " + sink);
  }
}
