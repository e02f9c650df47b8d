// Prints a greeting and its arguments, one per line after the first.
public class Hello {
  public static void main(String[] args) {
    System.out.println("Hello from " + System.getProperty("user.dir"));
    for (String a : args) System.out.println("[" + a + "]");
  }
}
