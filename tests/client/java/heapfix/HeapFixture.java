package heapfix;

import com.wmq.qelvar.profiler.api.QVHeapAPIImpl;
import java.util.ArrayList;

// Known objects for heap snapshots: 1,000 items held in a list, 500 made garbage; with the
// argument "checkpoint", a heap checkpoint through the API and 10 newer objects held by an
// older one.
public class HeapFixture {
    static class HeapItem {
        Object next;
        int value;

        HeapItem(int value) {
            this.value = value;
        }
    }

    static class Newer {
        int value;
    }

    static final ArrayList<HeapItem> kept = new ArrayList<>();

    static HeapItem make(int i) {
        return new HeapItem(i);
    }

    public static void main(String[] args) throws Exception {
        for (int i = 0; i < 1000; i++) {
            kept.add(make(i));
        }
        for (int i = 0; i < 500; i++) {
            make(-i);
        }
        System.gc();
        if (args.length > 0 && args[0].equals("checkpoint")) {
            Thread.sleep(20);
            System.out.println("checkpoint " + QVHeapAPIImpl.SetCheckpoint());
            Thread.sleep(20);
            for (int i = 0; i < 10; i++) {
                kept.get(i).next = new Newer();
            }
        }
        System.out.println("held " + kept.size());
    }
}
