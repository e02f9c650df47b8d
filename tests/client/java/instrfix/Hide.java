package instrfix;

// A class with a method the filters hide: its own stores, loads and branches stay as they are.
public class Hide {
    static int secret(Object o) {
        try {
            if (o == null) return 0;
            return o.hashCode();
        } catch (RuntimeException e) {
            Object kept = e;
            return kept.hashCode();
        }
    }

    static int shown(Object o) {
        return secret(o) + 1;
    }
}
