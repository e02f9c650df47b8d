import com.wmq.qelvar.profiler.api.QVHeapAPIImpl;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Paths;

// HeapBench N MODE: allocates and holds N small objects, printing the allocation rate; then
// MODE "save" takes a heap snapshot through the API and prints its time, MODE "wait" prints
// "ready <pid>" and waits for a line on the standard input (for jcmd). Peak memory last.
public class HeapBench {
    static final class Small {
        Small next;
        int value;
    }

    static long peakKb() throws Exception {
        for (String l : Files.readAllLines(Paths.get("/proc/self/status")))
            if (l.startsWith("VmHWM:")) return Long.parseLong(l.replaceAll("[^0-9]", ""));
        return -1;
    }

    public static void main(String[] args) throws Exception {
        int n = Integer.parseInt(args[0]);
        Small[] held = new Small[n];
        long t0 = System.nanoTime();
        Small prev = null;
        for (int i = 0; i < n; i++) {
            Small s = new Small();
            s.value = i;
            s.next = prev;
            held[i] = s;
            prev = (i & 1023) == 0 ? null : s;
        }
        long t1 = System.nanoTime();
        System.out.printf("alloc_ns_per_object %.1f%n", (t1 - t0) / (double) n);
        long before = peakKb();
        if (args[1].equals("save")) {
            long s0 = System.nanoTime();
            boolean ok = QVHeapAPIImpl.Save("bench");
            long s1 = System.nanoTime();
            System.out.printf("save %b ms %.1f%n", ok, (s1 - s0) / 1e6);
        } else {
            System.out.println("ready " + ProcessHandle.current().pid());
            new BufferedReader(new InputStreamReader(System.in)).readLine();
        }
        System.out.println("peak_kb_before " + before + " peak_kb " + peakKb() + " held " + held.length);
    }
}
