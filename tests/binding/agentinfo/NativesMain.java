import com.wmq.qelvar.agentinfo.AgentInfo;

// Calls the natives by hand, as instrumented code would.
public class NativesMain {
    static void filteredOne() {
        AgentInfo.methodEntryFiltered();
        filteredTwo();
        AgentInfo.methodExitFiltered();
    }

    static void filteredTwo() {
        AgentInfo.methodEntryFiltered();
        filteredThree();
        AgentInfo.methodExitFiltered();
    }

    static void filteredThree() {
        AgentInfo.methodEntryNativeFiltered();
        AgentInfo.methodExitNativeFiltered();
    }

    static void probe() {
        AgentInfo.methodEntry();
        AgentInfo.lineExecute(70000);
        AgentInfo.lineExecute(12);
        AgentInfo.methodExitNative();
    }

    static void nativeProbe() {
        AgentInfo.methodEntryNative();
        AgentInfo.methodExit();
    }

    public static void main(String[] args) {
        System.out.println("profile=" + AgentInfo.profile);
        filteredOne();
        probe();
        nativeProbe();
        System.out.println("natives done");
    }
}
