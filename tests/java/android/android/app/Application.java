package android.app;

public class Application {
    public String getPackageName() {
        return System.getProperty("qel.test.package", "com.stream.qel.testapp");
    }
}
