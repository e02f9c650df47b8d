public class Swapped {
    static String greet() {
        return "replaced";
    }
}
