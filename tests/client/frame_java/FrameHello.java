public class FrameHello {
    public static void main(String[] args) {
        System.out.println("Hello from " + args.length + " arguments");
    }
}
