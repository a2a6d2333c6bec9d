package com.stream.qel;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

// The static receiver of the channels: records every call with the thread it
// came on, and can be told to throw or to call back into the engine.
public class QelCallBack {
    public static final class Call {
        public final String method;
        public final String thread;
        public final boolean daemon;
        public final Object[] args;

        Call(String method, Object... args) {
            this.method = method;
            this.thread = Thread.currentThread().getName();
            this.daemon = Thread.currentThread().isDaemon();
            this.args = args;
        }
    }

    public static final List<Call> calls = new ArrayList<>();
    public static volatile String throwIn = "";      // method name that throws
    public static volatile boolean reenter = false;  // onEvent calls the engine back
    public static volatile int dataAnswer = 0;
    public static volatile int checkAnswer = 0;
    public static volatile int cacheSeconds = 0;
    public static volatile String reentryVersion = null;
    // onEvent stops the engine from the callback, then tries to start it again there.
    public static volatile String uninitFromEvent = null;  // the work path for the start, or null
    public static volatile int uninitAnswer = Integer.MIN_VALUE;
    public static volatile int initAnswer = Integer.MIN_VALUE;

    static synchronized void record(Call c) {
        calls.add(c);
    }

    public static synchronized List<Call> take() {
        List<Call> out = new ArrayList<>(calls);
        calls.clear();
        return out;
    }

    static void maybeThrow(String method) {
        if (method.equals(throwIn)) throw new IllegalStateException("callback " + method + " throws");
    }

    public static int onMetric(int chanId, Map map) {
        record(new Call("onMetric", chanId, new HashMap<Object, Object>(map)));
        maybeThrow("onMetric");
        return 0;
    }

    public static int onState(int chanId, Map map) {
        record(new Call("onState", chanId, new HashMap<Object, Object>(map)));
        maybeThrow("onState");
        return 0;
    }

    public static int onDataAvail(int chanId, int tsIdx, byte[] data, int zero, int len, long pace) {
        record(new Call("onDataAvail/len", chanId, tsIdx, data, zero, len, pace));
        maybeThrow("onDataAvail");
        return dataAnswer;
    }

    public static int onDataAvail(int chanId, int tsIdx, byte[] data, long pos, int requestId, int pace) {
        record(new Call("onDataAvail/pos", chanId, tsIdx, data, pos, requestId, pace));
        maybeThrow("onDataAvail");
        return dataAnswer;
    }

    public static void onEvent(int chanId, int code, String name, String value) {
        record(new Call("onEvent", chanId, code, name, value));
        if (reenter) {
            reentryVersion = JniApi.getVersion();
            JniApi.stopChannel(chanId);
        }
        String path = uninitFromEvent;
        if (path != null) {
            uninitFromEvent = null;
            uninitAnswer = JniApi.uninit();
            initAnswer = JniApi.init(path, "");
        }
        maybeThrow("onEvent");
    }

    public static int onCheckRecvDataBuffer(int chanId, int tsIdx, int len, long pos, int requestId) {
        record(new Call("onCheckRecvDataBuffer", chanId, tsIdx, len, pos, requestId));
        maybeThrow("onCheckRecvDataBuffer");
        return checkAnswer;
    }

    public static int getPlayerCacheTime(int chanId) {
        record(new Call("getPlayerCacheTime", chanId));
        maybeThrow("getPlayerCacheTime");
        return cacheSeconds;
    }
}
