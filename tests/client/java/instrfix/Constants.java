package instrfix;

// An interface with constant fields and no methods.
public interface Constants {
    int ANSWER = 42;
    long BIG = 1L << 40;
}
