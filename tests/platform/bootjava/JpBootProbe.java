// Packed into the qvagent.jar beside the test consumer; the layer puts that jar on the boot
// class path.
public class JpBootProbe {
    public static String where() {
        return "loader=" + JpBootProbe.class.getClassLoader();
    }
}
