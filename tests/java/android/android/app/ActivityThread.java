package android.app;

// Desktop stand-in for the call chain through which the engine reads the
// application's package name; the name comes from the property "qel.test.package".
public class ActivityThread {
    private static final ActivityThread current = new ActivityThread();

    public static ActivityThread currentActivityThread() {
        return current;
    }

    public Application getApplication() {
        return new Application();
    }
}
