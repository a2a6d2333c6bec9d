package com.stream.qel.test;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

// A listener object as an application passes it to startChannel.
public class Listener {
    public final List<Object[]> calls = new ArrayList<>();
    public final List<String> threads = new ArrayList<>();
    public volatile boolean throwAll = false;
    public volatile int dataAnswer = 0;

    private synchronized void record(Object... call) {
        calls.add(call);
        threads.add(Thread.currentThread().getName());
        if (throwAll) throw new IllegalStateException("listener throws in " + call[0]);
    }

    public int onMetric(int chanId, Map map) {
        record("onMetric", chanId, new HashMap<Object, Object>(map));
        return 0;
    }

    public int onState(int chanId, Map map) {
        record("onState", chanId, new HashMap<Object, Object>(map));
        return 0;
    }

    public int onDataAvail(int chanId, int tsIdx, byte[] data, int zero, int len, long pace) {
        record("onDataAvail", chanId, tsIdx, data, zero, len, pace);
        return dataAnswer;
    }

    public void onEvent(int chanId, int code, String name, String value) {
        record("onEvent", chanId, code, name, value);
    }

    public void onNatReq(int chanId, String ip, int port) {
        record("onNatReq", chanId, ip, port);
    }

    public synchronized List<Object[]> take() {
        List<Object[]> out = new ArrayList<>(calls);
        calls.clear();
        threads.clear();
        return out;
    }
}
