import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/** A small program to run under qelvar: counts words, sorts them, and recovers from a bad input. */
public class WordCount {
    static final String TEXT =
        "the quick brown fox jumps over the lazy dog and the dog sleeps while the fox runs";

    static Map<String, Integer> count(String text) {
        Map<String, Integer> counts = new HashMap<>();
        for (String word : text.split(" ")) {
            counts.merge(word, 1, Integer::sum);
        }
        return counts;
    }

    static List<Map.Entry<String, Integer>> top(Map<String, Integer> counts, int n) {
        List<Map.Entry<String, Integer>> entries = new ArrayList<>(counts.entrySet());
        entries.sort((a, b) -> b.getValue() != a.getValue().intValue()
                ? b.getValue() - a.getValue() : a.getKey().compareTo(b.getKey()));
        return entries.subList(0, Math.min(n, entries.size()));
    }

    static int parse(String s) {
        try {
            return Integer.parseInt(s);
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    public static void main(String[] args) {
        int n = parse(args.length > 0 ? args[0] : "3");
        if (n < 0) {
            System.out.println("not a number, using 3");
            n = 3;
        }
        for (Map.Entry<String, Integer> e : top(count(TEXT), n)) {
            System.out.println(e.getKey() + " " + e.getValue());
        }
    }
}
