import java.net.URI;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;

// Loads and links (getDeclaredMethods verifies a class) every class of the running JDK's image
// that the system class loader can find, without initialising it; prints "OK name" or
// "ERR name Throwable-class" per class.
public class JpLinkImage {
    public static void main(String[] args) throws Exception {
        FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
        List<String> names = new ArrayList<>();
        try (Stream<Path> files = Files.walk(jrt.getPath("/modules"))) {
            files.forEach(p -> {
                String s = p.toString();
                if (!s.endsWith(".class") || s.endsWith("module-info.class")) {
                    return;
                }
                // /modules/<module>/<package path>/<name>.class
                int start = s.indexOf('/', "/modules/".length()) + 1;
                names.add(s.substring(start, s.length() - 6).replace('/', '.'));
            });
        }
        Collections.sort(names);
        StringBuilder out = new StringBuilder();
        ClassLoader loader = ClassLoader.getSystemClassLoader();
        for (String name : names) {
            try {
                Class.forName(name, false, loader).getDeclaredMethods();
                out.append("OK ").append(name).append('\n');
            } catch (Throwable t) {
                out.append("ERR ").append(name).append(' ').append(t.getClass().getName()).append('\n');
            }
        }
        System.out.print(out);
        System.out.println("JpLinkImage " + names.size());
    }
}
