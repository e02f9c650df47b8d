// The object the allocation test counts.
public class JpBlob {
    final int value;

    JpBlob(int value) {
        this.value = value;
    }
}
