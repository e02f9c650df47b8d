package instrfix;

// What the running VM's instrumentation class holds: its `profile` and its native methods.
public class AgentInfoProbe {
    public static void main(String[] args) throws Exception {
        Class<?> c = Class.forName("com.wmq.qelvar.agentinfo.AgentInfo");
        int natives = 0;
        for (java.lang.reflect.Method m : c.getDeclaredMethods()) {
            if (java.lang.reflect.Modifier.isNative(m.getModifiers())) natives++;
        }
        System.out.println("profile=" + c.getField("profile").getBoolean(null) + " natives=" + natives);
    }
}
