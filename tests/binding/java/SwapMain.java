public class SwapMain {
    public static void main(String[] args) {
        System.out.println("greet=" + Swapped.greet());
    }
}
