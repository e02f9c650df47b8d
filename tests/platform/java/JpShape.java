public interface JpShape {
    double area();
}
