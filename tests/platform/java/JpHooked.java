// Its class bytes are replaced in the class-load hook by a consumer that asks for it.
public class JpHooked {
    static String message() {
        return "JpHookedOriginal";
    }
}
