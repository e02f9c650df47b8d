package com.wmq.qelvar.agentinfo;

/**
 * The class that carries the agent's natives for instrumented code. The measurement client adds
 * the static natives and the static boolean {@code profile} when the class is loaded; the agent
 * registers the natives and sets {@code profile} when the VM has initialised.
 */
public final class AgentInfo {
    private AgentInfo() {
    }
}
