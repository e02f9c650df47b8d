import java.io.BufferedReader;
import java.io.File;
import java.io.FileReader;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;

// Loads every class named in a file through one class loader over a class path and links it
// (getDeclaredMethods verifies the class), printing "OK name" or "ERR name Throwable-class" per
// class.
public class LinkAll {
    public static void main(String[] args) throws Exception {
        List<URL> urls = new ArrayList<URL>();
        for (String p : args[0].split(":")) urls.add(new File(p).toURI().toURL());
        URLClassLoader loader = new URLClassLoader(urls.toArray(new URL[0]), LinkAll.class.getClassLoader());
        BufferedReader names = new BufferedReader(new FileReader(args[1]));
        StringBuilder out = new StringBuilder();
        for (String name; (name = names.readLine()) != null;) {
            try {
                Class.forName(name, false, loader).getDeclaredMethods();
                out.append("OK ").append(name).append('\n');
            } catch (Throwable t) {
                out.append("ERR ").append(name).append(' ').append(t.getClass().getName()).append('\n');
            }
        }
        names.close();
        System.out.print(out);
    }
}
