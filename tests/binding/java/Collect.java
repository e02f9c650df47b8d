import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;

// Collections with references for the VM's reference thread to hand over.
public class Collect {
    public static void main(String[] args) throws Exception {
        ReferenceQueue<Object> queue = new ReferenceQueue<Object>();
        WeakReference<Object> ref = new WeakReference<Object>(new Object(), queue);
        for (int i = 0; i < 3 && queue.poll() == null; i++) {
            System.gc();
            Thread.sleep(100);
        }
        System.out.println("collected " + (ref.get() == null));
    }
}
