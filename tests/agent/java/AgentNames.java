// Loads classes whose VM names the agent has to turn into readable names: arrays, a lambda's
// hidden class, nested and non-ASCII classes.
import java.util.function.Supplier;

public class AgentNames {
    static class Nested {}

    public static void main(String[] args) {
        Object[] keep = {
            new double[2][2], new String[1], new String[1][1], new int[1], new boolean[1],
            new Nested(), new Ünïcödé(), new 日本語[0],
        };
        Supplier<Object> lambda = () -> keep;
        System.out.println(lambda.getClass().getName() + " " + keep.length);
    }
}

class Ünïcödé {}

class 日本語 {}
