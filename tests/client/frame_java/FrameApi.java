import com.wmq.qelvar.coverage.QVCoverageAPI;

// Calls the coverage API and reports what each call answered.
public class FrameApi {
    public static String run() {
        StringBuilder b = new StringBuilder();
        b.append("running=").append(QVCoverageAPI.IsRunning());
        b.append(" save=").append(QVCoverageAPI.Save("x"));
        b.append(" clear=").append(QVCoverageAPI.Clear());
        b.append(" pause=").append(QVCoverageAPI.PauseRecording());
        b.append(" recording=").append(QVCoverageAPI.IsRecording());
        b.append(" resume=").append(QVCoverageAPI.ResumeRecording());
        b.append(" recording=").append(QVCoverageAPI.IsRecording());
        b.append(" savenull=").append(QVCoverageAPI.Save(null));
        QVCoverageAPI.Suspend();
        b.append(" native=").append(FrameNative.twice(21));
        return b.toString();
    }

    public static void main(String[] args) {
        System.out.println(run());
    }
}
