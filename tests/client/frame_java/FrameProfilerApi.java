import com.wmq.qelvar.profiler.api.QVHeapAPIImpl;
import com.wmq.qelvar.profiler.api.QVPerformanceAPIImpl;

// Calls the performance and heap APIs and prints what each call answered.
public class FrameProfilerApi {
    public static void main(String[] args) {
        StringBuilder b = new StringBuilder();
        b.append("perf running=").append(QVPerformanceAPIImpl.IsRunning());
        b.append(" recording=").append(QVPerformanceAPIImpl.IsRecording());
        b.append(" pause=").append(QVPerformanceAPIImpl.PauseRecording());
        b.append(" recording=").append(QVPerformanceAPIImpl.IsRecording());
        b.append(" resume=").append(QVPerformanceAPIImpl.ResumeRecording());
        b.append(" recording=").append(QVPerformanceAPIImpl.IsRecording());
        b.append(" clear=").append(QVPerformanceAPIImpl.Clear());
        b.append(" | heap running=").append(QVHeapAPIImpl.IsRunning());
        b.append(" recording=").append(QVHeapAPIImpl.IsRecording());
        b.append(" pause=").append(QVHeapAPIImpl.PauseRecording());
        b.append(" recording=").append(QVHeapAPIImpl.IsRecording());
        b.append(" resume=").append(QVHeapAPIImpl.ResumeRecording());
        b.append(" recording=").append(QVHeapAPIImpl.IsRecording());
        b.append(" checkpoint=").append(QVHeapAPIImpl.SetCheckpoint());
        b.append(" cleared=").append(QVHeapAPIImpl.ClearCheckpoint());
        QVHeapAPIImpl.Suspend();
        System.out.println(b);
    }
}
