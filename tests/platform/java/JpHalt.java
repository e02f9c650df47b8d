// Loading this class makes a consumer that asks for it halt the VM.
public class JpHalt {
    static void now() {
        System.out.println("JpHalt reached");
    }
}
