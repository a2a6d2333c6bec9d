package com.stream.qel;

// The engine's Java entry points; the library is named by the property
// "qel.lib" (default "qelengine").
public class JniApi {
    static {
        System.loadLibrary(System.getProperty("qel.lib", "qelengine"));
    }

    public static native int init(String path, String data);
    public static native int uninit();
    public static native void updateChannel(int chanId, String attributes);
    public static native int startChannel(String initAttributes, String startParameters, Object listener);
    public static native int setChannelState(String channel, int state, int value);
    public static native int requestVodInfoToPlay(String parameters, String ignored);
    public static native int startVodChannel(String parameters, String ignored);
    public static native String getLocalChannels();
    public static native String getChannelM3u8(String name);
    public static native int requestData(int chanId, long offset);
    public static native int requestDataByBlockName(int chanId, String name);
    public static native int requestDataFromBlockName(int chanId, String name);
    public static native int requestDataFromBlockId(int chanId, int blockId);
    public static native int stopChannel(int chanId);
    public static native int setParam(String settings);
    public static native int setNetworkState(int state, String localIp);
    public static native int setRunningMode(int mode);
    public static native int setTransMask(int mask);
    public static native void setUpnpResult(int chanId, String result);
    public static native int setLog(boolean screen, int level);
    public static native int notifyBuffering(int chanId, int times, int ms);
    public static native void flushLog();
    public static native int getRand();
    public static native int isBlockCached(int chanId, int blockId);
    public static native String getVersion();
    public static native void sendFrontLog(int chanId, String text);
    public static native int getDownSpeed(int chanId);
    public static native byte[] encryptByPrivateKey(byte[] data, byte[] key);
    public static native byte[] decryptByPrivateKey(byte[] data, byte[] key);
    public static native byte[] encryptByPublicKey(byte[] data, byte[] key);
    public static native byte[] decryptByPublicKey(byte[] content, byte[] key);
    public static native int qelEngineInit();
    public static native int setAndGetPort(int port);
    public static native String getStandardM3u8(int chanId);
    public static native void initEngineProxyBuffer(int chanId, int blockLength, long totalLength, int solution,
                                                    int brand, String link, int blockMap);
    public static native void setBlockDecryptKey(int chanId, String key);
    public static native int closeEngineProxyBuffer(int chanId);
}
