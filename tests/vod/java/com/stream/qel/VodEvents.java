package com.stream.qel;

import java.util.ArrayList;
import java.util.List;

// What the engine handed the host's QelCallBack (tests/java's recording one), kept for a
// test that reads it over JNI.
public final class VodEvents {
    private static final List<QelCallBack.Call> seen = new ArrayList<>();

    private VodEvents() {}

    // The text of the first event `code` of `chan` that carries start parameters, or "".
    public static synchronized String text(int chan, int code) {
        seen.addAll(QelCallBack.take());
        for (QelCallBack.Call c : seen) {
            if (!"onEvent".equals(c.method) || (Integer) c.args[0] != chan || (Integer) c.args[1] != code) continue;
            for (int i = 2; i <= 3; ++i)
                if (c.args[i] != null && c.args[i].toString().contains("chan=")) return c.args[i].toString();
        }
        return "";
    }

    // The calls of `method` so far.
    public static synchronized int count(String method) {
        seen.addAll(QelCallBack.take());
        int n = 0;
        for (QelCallBack.Call c : seen)
            if (method.equals(c.method)) ++n;
        return n;
    }
}
