package com.stream.qel;

// The host's static receiver as the engine calls it for events of no channel: counts them
// and keeps the last one as "chanId,code,name,value".
public class QelCallBack {
    public static volatile int count = 0;
    public static volatile String last = "";

    public static synchronized void onEvent(int chanId, int code, String name, String value) {
        last = chanId + "," + code + "," + name + "," + value;
        count++;
    }
}
