package instrfix;

// An interface with no members at all.
public interface Empty {
}
