// Prints the property msg and the class path it was started with.
public class Props {
  public static void main(String[] args) {
    System.out.println("msg=[" + System.getProperty("msg") + "]");
    System.out.println("cp=[" + System.getProperty("java.class.path") + "]");
  }
}
