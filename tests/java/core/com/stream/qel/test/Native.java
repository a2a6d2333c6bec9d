package com.stream.qel.test;

// Test-only natives of the test host library: they build receivers, drive them
// from engine threads (threads the VM does not know) and read the engine's log.
public final class Native {
    static {
        System.loadLibrary(System.getProperty("qel.lib", "qelengine"));
    }

    static native void captureLog();
    static native boolean logContains(String needle);
    static native void logClear();
    static native String[] logLines();
    static native int onLoadAgain();
    static native boolean vmKept();
    static native boolean lastRunOnMonitor();
    static native boolean engineIsInit();
    static native String appName();
    static native int[] rsaOnEngineThread(byte[] key, byte[] token, int capacity, byte[] out);
    static native int rsaOnJavaThread(byte[] key);
    static native boolean javaThreadStillAttached();
    static native long newLiveReceiver(Object listener, int type);
    static native long newVodReceiver(int type);
    static native void releaseReceiver(long receiver);
    static native void closeReceiver(long receiver);
    static native int publishRecord(long receiver, int chanId, int kind, boolean state, boolean onJavaThread);
    static native String[] expectedMap(int kind, boolean state);
    static native int publishTs(long receiver, int chanId, int tsIdx, byte[] data, int offset, int pace, int totalLen,
                                int requestId);
    static native int lastOffset(long receiver);
    static native boolean tryPublish(long receiver, int chanId, int tsIdx, int len, int totalLen, int requestId);
    static native void event(long receiver, int chanId, int code, String name, String value);
    static native void internetIp(long receiver, int chanId, String ip, int port);
    static native int cacheTime(long receiver, int chanId, int proxyMs);
    static native void notifyEvent(int chanId, int code, String name, String value);
    static native String fromEngineBytes(byte[] bytes);
    static native byte[] toEngineBytes(String text);
    static native void mpqChannel(int chanId, String mpq);

    private Native() {
    }
}
