import java.util.ArrayList;
import java.util.concurrent.CountDownLatch;

// Known objects for the heap and monitor dumps: 1,000 items held in a list, 500 made garbage,
// a static reference, a JNI global reference (made by the consumer), a thread blocked on a
// monitor that another thread holds, and one waiting to be notified.
public class JpHeap {
    interface Tagged {
        Object TAG = new StringBuilder("tag");
    }

    static class Item implements Tagged {
        Object next;
        int value;
        String label;

        Item(int value) {
            this.value = value;
        }
    }

    static class Sub extends Item {
        long wide;
        Object extra;
        static Object shared;

        Sub(int value) {
            super(value);
        }
    }

    static Object anchor;
    static int plain;
    static String title = "heap";

    // known: sub, sub.extra, list.get(0), the object the consumer holds globally, lock, list
    static native void dump(Object[] known);

    public static void main(String[] args) throws Exception {
        ArrayList<Item> list = new ArrayList<>();
        for (int i = 0; i < 1000; i++) {
            list.add(new Item(i));
        }
        ArrayList<Item> garbage = new ArrayList<>();
        for (int i = 0; i < 500; i++) {
            garbage.add(new Item(-i));
        }
        garbage = null;
        System.gc();
        Sub sub = new Sub(7);
        sub.extra = new int[3];
        sub.next = list.get(0);
        sub.label = "sub";
        Sub.shared = list;
        plain = Tagged.TAG.hashCode() & 0;
        anchor = sub;

        final Object lock = new Object();
        final Object bell = new Object();
        final CountDownLatch held = new CountDownLatch(1);
        Thread holder = new Thread(() -> {
            synchronized (lock) {
                held.countDown();
                try {
                    Thread.sleep(3000);
                } catch (InterruptedException e) {
                    plain++;
                }
            }
        }, "jp-holder");
        holder.setDaemon(true);
        holder.start();
        held.await();
        Thread blocked = new Thread(() -> {
            synchronized (lock) {
                plain++;
            }
        }, "jp-blocked");
        blocked.setDaemon(true);
        blocked.start();
        Thread waiter = new Thread(() -> {
            synchronized (bell) {
                try {
                    bell.wait();
                } catch (InterruptedException e) {
                    plain++;
                }
            }
        }, "jp-waiter");
        waiter.setDaemon(true);
        waiter.start();
        while (blocked.getState() != Thread.State.BLOCKED
                || waiter.getState() != Thread.State.WAITING) {
            Thread.sleep(10);
        }
        Object global = new StringBuilder("global");
        dump(new Object[] {sub, sub.extra, list.get(0), global, lock, list, bell});
        System.out.println("items " + list.size() + " " + anchor.hashCode() % 1);
    }
}
