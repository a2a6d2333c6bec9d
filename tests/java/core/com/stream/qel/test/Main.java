package com.stream.qel.test;

import com.stream.qel.JniApi;
import com.stream.qel.QelCallBack;
import java.io.File;
import java.nio.file.Files;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import javax.crypto.Cipher;

// The JVM side of the engine's JNI tests. Suites: "full" (test host library,
// every host class present), "norsa" (no RsaHelper), "noactivity" (no
// ActivityThread stand-in, no QelUtils), "exports" (the shipped library) and
// "restart" (failed starts, twenty init/uninit cycles, uninit from a callback) and "live"
// (a live channel against the loopback origin, LiveSuite); "livenode" and "vodnode" are one
// engine of a swarm or an end-to-end test (LiveSuite.node, VodNode).
// Prints one PASS or FAIL line per check and exits non-zero on any failure.
public final class Main {
    private static int passed = 0;
    private static int failed = 0;
    private static final long TIMEOUT_MS = 20000;

    static void check(String name, boolean ok, Object detail) {
        if (ok) {
            passed++;
            System.out.println("PASS " + name);
        } else {
            failed++;
            System.out.println("FAIL " + name + ": " + detail);
        }
    }

    static void check(String name, boolean ok) {
        check(name, ok, "");
    }

    interface Body {
        void run() throws Exception;
    }

    // Runs a step on its own Java thread; a hang or an escaping exception fails it.
    static void guarded(String name, Body body) {
        final Throwable[] error = new Throwable[1];
        Thread t = new Thread(() -> {
            try {
                body.run();
            } catch (Throwable e) {
                error[0] = e;
            }
        }, "test-" + name);
        t.start();
        try {
            t.join(TIMEOUT_MS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        if (t.isAlive()) {
            check(name + " finishes", false, "still running after " + TIMEOUT_MS + " ms (deadlock?)");
            finish();
        }
        check(name + " raises nothing", error[0] == null, error[0]);
    }

    static void finish() {
        System.out.println(passed + " passed, " + failed + " failed");
        System.out.flush();
        Runtime.getRuntime().halt(failed == 0 ? 0 : 1);
    }

    public static void main(String[] args) throws Exception {
        String suite = args.length > 0 ? args[0] : "full";
        System.out.println("suite " + suite);
        switch (suite) {
            case "full":
                full();
                break;
            case "norsa":
                noRsa();
                break;
            case "noactivity":
                noActivity();
                break;
            case "exports":
                exports();
                break;
            case "restart":
                restart();
                break;
            case "vod":
                VodSuite.run();
                break;
            case "live":
                LiveSuite.run();
                break;
            case "playmodel":
                LiveSuite.playModel();
                break;
            case "livenode":
                LiveSuite.node();
                break;
            case "vodnode":
                VodNode.run();
                break;
            case "trackerrestart":
                LiveSuite.trackerRestart();
                break;
            case "hostrestart":
                LiveSuite.hostRestart();
                break;
            default:
                check("known suite", false, suite);
        }
        finish();
    }

    static String workDir() throws Exception {
        File dir = Files.createTempDirectory("qel-jni-test").toFile();
        dir.deleteOnExit();
        return dir.getAbsolutePath() + "/";
    }

    // ------------------------------------------------------------------ suites

    static void full() throws Exception {
        Native.captureLog();
        check("JNI_OnLoad kept the VM", Native.vmKept());
        check("JNI_OnLoad returns JNI 1.4", Native.onLoadAgain() == 0x10004, Native.onLoadAgain());
        check("engine not started before init", !Native.engineIsInit());
        String longName = System.getProperty("qel.test.package");
        int rc = JniApi.init(workDir(), "");
        check("init returns 0", rc == 0, rc);
        check("engine started", Native.engineIsInit());
        check("package name kept to 127 characters", longName.substring(0, 127).equals(Native.appName()),
              Native.appName());
        System.setProperty("qel.test.package", "other.name");
        check("second init returns 0", JniApi.init(workDir(), "") == 0);
        check("second init leaves the registration", longName.substring(0, 127).equals(Native.appName()),
              Native.appName());
        exportTable();
        check("the buffer link's token is not logged", !Native.logContains("secret-token-1")
              && Native.logContains("init engine buffer chan:1"));
        startExports();
        textConversions();
        rsaBridge();
        liveListenerReceiver();
        liveStaticReceiver();
        vodReceiver();
        throwingAndReentrantCallbacks();
        standardM3u8();
        check("uninit returns 0", JniApi.uninit() == 0);
    }

    // The standard playlist of an MPQ channel, read while the channel is rewritten and
    // closed: each answer is a whole text of one generation, then "" once it is gone.
    static void standardM3u8() throws Exception {
        String first = "#EXTM3U\n#EXTINF:4,100\na_0\na_1\n#EXT-X-ENDLIST\n";
        String second = "#EXTM3U\n#EXTINF:4,100\nb_0\n#EXTINF:4,100\nb_1\n#EXT-X-ENDLIST\n";
        Native.mpqChannel(77, first);
        String text = JniApi.getStandardM3u8(77);
        check("getStandardM3u8 of an MPQ channel",
              "#EXTM3U\n#EXTINF:4,100\na_0.ts\n#EXT-X-ENDLIST\n".equals(text), text);
        final boolean[] torn = {false};
        Thread reader = new Thread(() -> {
            for (int i = 0; i < 2000; ++i) {
                String t = JniApi.getStandardM3u8(77);
                if (!(t.isEmpty() || t.contains("a_0.ts") || t.contains("b_1.ts")) || !(t.isEmpty() || t.endsWith("#EXT-X-ENDLIST\n")))
                    torn[0] = true;
            }
        });
        reader.start();
        for (int i = 0; i < 200; ++i) {
            Native.mpqChannel(77, null);
            Native.mpqChannel(77, (i & 1) == 0 ? second : first);
        }
        reader.join();
        check("getStandardM3u8 while the channel changes gives whole texts", !torn[0]);
        Native.mpqChannel(77, null);
        check("getStandardM3u8 after the channel closed", "".equals(JniApi.getStandardM3u8(77)));
    }

    static void noRsa() throws Exception {
        Native.captureLog();
        int rc = JniApi.init(workDir(), "");
        // Reaching this line at all shows that no exception was left pending.
        check("init without RsaHelper returns -2", rc == -2, rc);
        check("init without RsaHelper does not start the engine", !Native.engineIsInit());
        check("the failure is logged", Native.logContains("find RsaHelper.class failed"));
        int[] r = Native.rsaOnEngineThread(new byte[] {1, 2, 3}, new byte[] {4}, 16, new byte[16]);
        check("bridge without the class: -3", r[0] == -3 && r[1] == -3 && r[2] == 0, Arrays.toString(r));
        check("bridge names the missing class", Native.logContains("rsaClz is NULL"));
    }

    static void noActivity() throws Exception {
        Native.captureLog();
        int rc = JniApi.init(workDir(), "");
        check("init without ActivityThread returns 0", rc == 0, rc);
        check("package name stays empty", "".equals(Native.appName()), Native.appName());
        Native.logClear();
        rc = JniApi.startChannel("", "chan=x", null);
        check("startChannel without QelUtils fails", rc == -1, rc);
        check("the missing class is logged", Native.logContains("find QelUtils.class failed"));
        Native.logClear();
        rc = JniApi.startChannel("", "chan=x", new Listener());
        check("a listener needs no QelUtils", !Native.logContains("find QelUtils.class failed"));
        check("the start itself fails (channels not wired)", rc == -1, rc);
        rc = JniApi.startVodChannel("a=1", "");
        check("VOD start without QelUtils fails", rc == -1 && Native.logContains("find QelUtils.class failed"), rc);
        check("uninit returns 0", JniApi.uninit() == 0);
    }

    static void exports() throws Exception {
        int rc = JniApi.init(workDir(), "");
        check("shipped library: init returns 0", rc == 0, rc);
        exportTable();
        localServer();
        check("shipped library: uninit returns 0", JniApi.uninit() == 0);
    }

    // The player buffer calls start the local HTTP server, which a Java host reaches on the
    // port setAndGetPort reports; a second port changes nothing.
    static void localServer() throws Exception {
        JniApi.initEngineProxyBuffer(7, 0, 0L, 3, 0, "", 0);
        int port = JniApi.setAndGetPort(0);
        check("setAndGetPort reports the port", port > 0, port);
        check("setAndGetPort keeps the port in use", JniApi.setAndGetPort(port == 40000 ? 40001 : 40000) == port);
        int status = 0;
        for (int i = 0; i < 100 && status == 0; i++) {
            try {
                java.net.HttpURLConnection c = (java.net.HttpURLConnection)
                    new java.net.URL("http://127.0.0.1:" + port + "/99/abc.ts").openConnection();
                c.setReadTimeout(5000);
                status = c.getResponseCode();
            } catch (java.net.ConnectException notYet) {
                Thread.sleep(20);
            }
        }
        check("the local server answers a channel without a buffer with 404", status == 404, status);
        check("closeEngineProxyBuffer", JniApi.closeEngineProxyBuffer(7) == 0);
    }

    // ------------------------------------------------------------------ restart

    static List<String> procEntries(String dir) throws Exception {
        List<String> out = new java.util.ArrayList<>();
        try (java.util.stream.Stream<java.nio.file.Path> s = Files.list(java.nio.file.Paths.get(dir))) {
            s.forEach(p -> out.add(p.getFileName().toString()));
        }
        return out;
    }

    // The engine's named threads (the monitor, comm and main reactor threads).
    static int engineThreads() throws Exception {
        int n = 0;
        for (String tid : procEntries("/proc/self/task")) {
            try {
                String name = new String(Files.readAllBytes(java.nio.file.Paths.get("/proc/self/task", tid, "comm")),
                                         "UTF-8").trim();
                if (name.startsWith("qz-")) n++;
            } catch (java.io.IOException gone) {
                // the thread ended meanwhile
            }
        }
        return n;
    }

    static int descriptors() throws Exception {
        return procEntries("/proc/self/fd").size();
    }

    interface Probe {
        boolean ok() throws Exception;
    }

    static boolean settles(Probe p) throws Exception {
        for (int i = 0; i < 1000; i++) {
            if (p.ok()) return true;
            Thread.sleep(10);
        }
        return p.ok();
    }

    // A log line with its numbers made one symbol.
    static List<String> logShape() {
        List<String> out = new java.util.ArrayList<>();
        for (String l : Native.logLines()) out.add(l.replaceAll("[0-9][0-9a-fx]*", "#"));
        return out;
    }

    static void restart() throws Exception {
        Native.captureLog();
        String tooLong = "/tmp/" + "w".repeat(300);
        int rc = JniApi.init(tooLong, "");
        check("a failed first start reports its code", rc == 97, rc);
        check("the failed start leaves nothing running", !Native.engineIsInit() && engineThreads() == 0);
        rc = JniApi.init(tooLong, "");
        check("the next call reports the failure again, not success", rc == 97, rc);
        String dir = workDir();
        rc = JniApi.init(dir, "");
        check("a good start after the failed ones", rc == 0 && Native.engineIsInit(), rc);
        check("uninit", JniApi.uninit() == 0);
        check("no engine thread after uninit", settles(() -> engineThreads() == 0), engineThreads());

        int baseFds = -1;
        List<String> firstLog = null;
        boolean allStarted = true, allStopped = true, sameFds = true, sameLog = true, settings = true;
        for (int cycle = 0; cycle < 20; cycle++) {
            Native.logClear();
            rc = JniApi.init(dir, "");
            allStarted &= rc == 0 && Native.engineIsInit() && settles(() -> engineThreads() == 3);
            settings &= JniApi.setParam("loghost=3:127.0.0.1:9&idR=1&wkm=2") == 0;
            settings &= JniApi.setParam("wkm=1") == 0;
            settings &= JniApi.getVersion().startsWith("VER-2.8T14");
            settings &= JniApi.uninit() == 0;
            allStopped &= !Native.engineIsInit() && settles(() -> engineThreads() == 0);
            List<String> log = logShape();
            if (cycle == 0) {
                baseFds = descriptors();
                firstLog = log;
                check("a cycle logs its start and stop", log.stream().anyMatch(l -> l.contains("qz_system_init completed"))
                      && log.stream().anyMatch(l -> l.contains("engine uninit completed")), log);
            } else {
                final int want = baseFds;
                if (!settles(() -> descriptors() == want)) {
                    sameFds = false;
                    check("descriptors after cycle " + cycle, false, descriptors() + " != " + want);
                }
                if (!log.equals(firstLog)) {
                    sameLog = false;
                    check("log of cycle " + cycle, false, log);
                }
            }
        }
        check("twenty starts each start the engine threads", allStarted);
        check("twenty settings and work-mode switches answer 0", settings);
        check("twenty stops leave no engine thread", allStopped);
        check("no descriptor is left over by a cycle", sameFds);
        check("every cycle logs like the first", sameLog);

        // uninit called back from a Java callback on the engine's monitor thread.
        rc = JniApi.init(dir, "");
        check("start before the callback", rc == 0, rc);
        long r = Native.newLiveReceiver(null, 0);
        QelCallBack.take();
        QelCallBack.uninitFromEvent = dir;
        Native.logClear();
        guarded("uninit from a callback", () -> Native.event(r, 8, 4097, "stop", "all"));
        check("the callback ran on the monitor thread", Native.lastRunOnMonitor());
        check("uninit from the callback answers 0", QelCallBack.uninitAnswer == 0, QelCallBack.uninitAnswer);
        check("init from that callback while it stops is refused", QelCallBack.initAnswer == 96,
              QelCallBack.initAnswer);
        check("the stop went to a thread of its own", Native.logContains("engine uninit handed to its own thread"));
        check("the engine stops", settles(() -> !Native.engineIsInit() && engineThreads() == 0), engineThreads());
        Native.releaseReceiver(r);
        rc = JniApi.init(dir, "");
        check("a host thread starts it again", rc == 0 && settles(() -> engineThreads() == 3), rc);
        long again = Native.newLiveReceiver(null, 0);
        QelCallBack.take();
        Native.event(again, 9, 4097, "after", "restart");
        List<QelCallBack.Call> calls = QelCallBack.take();
        check("callbacks reach the host again", calls.size() == 1 && calls.get(0).method.equals("onEvent")
              && Native.lastRunOnMonitor(), calls.size());
        Native.releaseReceiver(again);
        check("final uninit", JniApi.uninit() == 0 && settles(() -> engineThreads() == 0));
    }

    // ------------------------------------------------------------------ exports

    static void exportTable() {
        String version = JniApi.getVersion();
        check("getVersion", version != null && version.startsWith("VER-2.8T14"), version);
        check("setParam(null) is refused", JniApi.setParam(null) == -1);
        check("setNetworkState(null ip) is refused", JniApi.setNetworkState(1, null) == -1);
        check("setNetworkState(empty ip) is refused", JniApi.setNetworkState(1, "") == -1);
        check("getDownSpeed(0) is 0", JniApi.getDownSpeed(0) == 0);
        check("requestDataFromBlockName(0) is refused", JniApi.requestDataFromBlockName(0, "b1.ts") == -1);
        check("requestDataFromBlockName(null) is refused", JniApi.requestDataFromBlockName(1, null) == -1);
        check("requestDataFromBlockName(empty) is refused", JniApi.requestDataFromBlockName(1, "") == -1);
        check("requestDataByBlockName(null) is refused", JniApi.requestDataByBlockName(1, null) == -1);
        check("requestDataByBlockName(empty) is refused", JniApi.requestDataByBlockName(1, "") == -1);
        check("setChannelState(null) is refused", JniApi.setChannelState(null, 1, 1) == -1);
        check("getStandardM3u8 of an unknown channel", "".equals(JniApi.getStandardM3u8(99)));
        check("getLocalChannels without a cache", "".equals(JniApi.getLocalChannels()));
        check("getChannelM3u8(null)", "".equals(JniApi.getChannelM3u8(null)));
        check("qelEngineInit", JniApi.qelEngineInit() == 0);
        check("encryptByPrivateKey answers null", JniApi.encryptByPrivateKey(new byte[1], new byte[1]) == null);
        check("decryptByPrivateKey answers null", JniApi.decryptByPrivateKey(new byte[1], new byte[1]) == null);
        check("encryptByPublicKey answers null", JniApi.encryptByPublicKey(new byte[1], new byte[1]) == null);
        byte[] out = JniApi.decryptByPublicKey(new byte[] {1, 2}, new byte[] {3});
        check("decryptByPublicKey on a Java thread gives an empty array", out != null && out.length == 0,
              out == null ? "null" : out.length);
        out = JniApi.decryptByPublicKey(null, null);
        check("decryptByPublicKey with null arrays", out != null && out.length == 0);
        check("setLog", JniApi.setLog(true, 3) >= -1);
        check("setTransMask", JniApi.setTransMask(0) >= -1);
        check("getRand", JniApi.getRand() >= 0);
        // Every String argument may be null: none of these may crash or throw.
        JniApi.updateChannel(1, null);
        JniApi.setUpnpResult(1, null);
        JniApi.sendFrontLog(1, null);
        JniApi.setBlockDecryptKey(1, null);
        JniApi.initEngineProxyBuffer(1, 1024, 4096L, 1, 0, null, 0);
        JniApi.initEngineProxyBuffer(1, 1024, 4096L, 1, 0, "http://h/k?tkn=secret-token-1", 0);
        check("closeEngineProxyBuffer", JniApi.closeEngineProxyBuffer(1) == 0);
        check("startChannel(null texts)", JniApi.startChannel(null, null, null) == -1);
        check("startVodChannel(null)", JniApi.startVodChannel(null, null) == -1);
        check("requestVodInfoToPlay(null)", JniApi.requestVodInfoToPlay(null, null) == -1);
        check("init(null, null) after start", JniApi.init(null, null) == 0);
        JniApi.flushLog();
        check("stopChannel", JniApi.stopChannel(0) == 0);
        check("notifyBuffering", JniApi.notifyBuffering(1, 2, 3) == 0);
        check("setRunningMode", JniApi.setRunningMode(1) == 0);
        check("the exports left no exception", true);
    }

    static void startExports() {
        String[][] cases = {
            {"chan=a&eproxy=0", "receiver type:0"},
            {"chan=a&eproxy=1", "receiver type:2"},
            {"chan=a&eproxy=5", "receiver type:2"},
            {"chan=a", "receiver type:0"},
        };
        for (String[] c : cases) {
            Native.logClear();
            int rc = JniApi.startChannel("", c[0], new Listener());
            check("startChannel " + c[0] + " logs " + c[1], Native.logContains("startChannel " + c[1]));
            check("startChannel " + c[0] + " fails while channels are not wired", rc == -1, rc);
            check("the receiver of a failed start is destroyed", Native.logContains("~LiveRecieverTP"));
        }
        Native.logClear();
        check("startVodChannel(null) is refused", JniApi.startVodChannel(null, "x") == -1);
        check("null VOD parameters are logged", Native.logContains("chann params is null"));
        String[][] vod = {
            {"rqxinfo=256", "rqxinfo:0"},
            {"rqxinfo=1", "rqxinfo:1"},
            {"eproxy=1", "receiver type:2, rqxinfo:0"},
        };
        for (String[] c : vod) {
            Native.logClear();
            int rc = JniApi.startVodChannel(c[0], "ignored");
            check("startVodChannel " + c[0] + " logs " + c[1], Native.logContains(c[1]));
            check("startVodChannel " + c[0] + " fails while channels are not wired", rc == -1, rc);
        }
    }

    // ------------------------------------------------------------------ texts

    static void textConversions() throws Exception {
        String[] javaTexts = {"", "plain", "caf\u00e9 \u4e2d\u6587", "emoji \ud83d\ude00", "a=1&tkn=x"};
        for (String t : javaTexts) {
            byte[] engine = Native.toEngineBytes(t);
            check("Java text to engine UTF-8: " + t, Arrays.equals(t.getBytes("UTF-8"), engine),
                  Arrays.toString(engine));
            check("engine UTF-8 back to Java: " + t, t.equals(Native.fromEngineBytes(t.getBytes("UTF-8"))));
        }
        check("null Java text reads as empty", Native.toEngineBytes(null).length == 0);
        // Text from outside may be any bytes: broken sequences become replacement characters.
        byte[][] broken = {
            {(byte) 0xff, (byte) 0xfe, 'a'},
            {'x', (byte) 0xe4, (byte) 0xb8},
            {(byte) 0xc0, (byte) 0x80, 'y'},
            {'z', (byte) 0xed, (byte) 0xa0, (byte) 0x80},
        };
        for (byte[] b : broken) {
            String s = Native.fromEngineBytes(b);
            check("malformed engine bytes give a Java string: " + Arrays.toString(b),
                  s != null && s.equals(new String(b, "UTF-8")), s);
        }
        check("engine text ends at its NUL", "ab".equals(Native.fromEngineBytes(new byte[] {'a', 'b', 0, 'c'})));
    }

    // ------------------------------------------------------------------ RSA

    static Class<?> rsaHelper() throws Exception {
        return Class.forName("com.stream.qel.RsaHelper");
    }

    static void rsaMode(String mode) throws Exception {
        rsaHelper().getField("mode").set(null, mode);
    }

    static void rsaBridge() throws Exception {
        KeyPairGenerator gen = KeyPairGenerator.getInstance("RSA");
        gen.initialize(1024);
        KeyPair pair = gen.generateKeyPair();
        byte[] plain = new byte[20];
        new SecureRandom().nextBytes(plain);
        Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
        cipher.init(Cipher.ENCRYPT_MODE, pair.getPrivate());
        byte[] token = cipher.doFinal(plain);
        byte[] key = pair.getPublic().getEncoded();

        byte[] out = new byte[64];
        int[] r = Native.rsaOnEngineThread(key, token, 64, out);
        check("bridge on an engine thread stores the key", r[0] == 0, Arrays.toString(r));
        check("bridge decrypts the token", r[1] == 0 && r[2] == 20, Arrays.toString(r));
        check("the token's 20 bytes come back", Arrays.equals(plain, Arrays.copyOf(out, 20)));

        r = Native.rsaOnEngineThread(key, token, 19, new byte[64]);
        check("an answer one byte over the capacity: -7 and its size", r[1] == -7 && r[2] == 20,
              Arrays.toString(r));
        rsaMode("fixed16");
        r = Native.rsaOnEngineThread(key, token, 4, new byte[16]);
        check("16 bytes into 4: -7, length 16, nothing written past", r[1] == -7 && r[2] == 16, Arrays.toString(r));
        rsaMode("null");
        r = Native.rsaOnEngineThread(key, token, 64, new byte[64]);
        check("helper answers null: -6", r[1] == -6 && r[2] == 0, Arrays.toString(r));
        rsaMode("throw");
        r = Native.rsaOnEngineThread(key, token, 64, new byte[64]);
        check("helper throws: both calls fail with -6", r[0] == -6 && r[1] == -6, Arrays.toString(r));
        rsaMode("");
        r = Native.rsaOnEngineThread(key, token, 64, out);
        check("bridge works again after a throwing helper", r[0] == 0 && r[1] == 0 && r[2] == 20,
              Arrays.toString(r));

        Native.logClear();
        check("bridge on a Java thread is refused with -1", Native.rsaOnJavaThread(key) == -1);
        check("the Java thread stays attached", Native.javaThreadStillAttached());
        check("the refusal is logged", Native.logContains("Jni env error!!! key_len:" + key.length));
        check("no key bytes in the log", !Native.logContains(Arrays.toString(key)));
    }

    // ------------------------------------------------------------------ receivers

    static Map<String, String> pairs(String[] kv) {
        Map<String, String> m = new HashMap<>();
        for (int i = 0; i + 1 < kv.length; i += 2) m.put(kv[i], kv[i + 1]);
        return m;
    }

    // The Java map equals the engine's map, key for key (the clock key aside).
    static void sameMap(String name, Object javaMap, int kind, boolean state) {
        Map<String, String> expected = pairs(Native.expectedMap(kind, state));
        @SuppressWarnings("unchecked")
        Map<Object, Object> actual = new HashMap<>((Map<Object, Object>) javaMap);
        expected.remove("curMetricSec");
        boolean hadClock = actual.remove("curMetricSec") != null;
        check(name + " has every key", expected.keySet().equals(actual.keySet()),
              "expected " + expected.size() + " keys, got " + actual.size());
        boolean same = true;
        for (Map.Entry<String, String> e : expected.entrySet())
            if (!Objects.equals(e.getValue(), actual.get(e.getKey()))) {
                same = false;
                check(name + " value of " + e.getKey(), false, actual.get(e.getKey()) + " != " + e.getValue());
            }
        check(name + " values", same);
        if (kind == 0 && !state) check(name + " carries the clock", hadClock);
    }

    static boolean engineThread(String name) {
        return !name.equals(Thread.currentThread().getName()) && !name.startsWith("test-") && !name.equals("main");
    }

    static void liveListenerReceiver() {
        Listener listener = new Listener();
        long r = Native.newLiveReceiver(listener, 0);
        int before = Thread.getAllStackTraces().size();
        check("listener metric publish", Native.publishRecord(r, 5, 0, false, false) == 0);
        check("listener state publish", Native.publishRecord(r, 5, 0, true, false) == 0);
        Native.event(r, 5, 4097, null, "v");
        Native.internetIp(r, 5, "1.2.3.4", 41000);
        listener.dataAnswer = 100;
        byte[] data = new byte[100];
        Arrays.fill(data, (byte) 7);
        int taken = Native.publishTs(r, 5, 7, data, 0, 90, 1000, 0);
        check("listener data push answers its count", taken == 100, taken);
        check("next offset follows the answer", Native.lastOffset(r) == 100, Native.lastOffset(r));
        check("listener always has room", Native.tryPublish(r, 5, 7, 100, 1000, 0));
        List<String> threads = new java.util.ArrayList<>(listener.threads);
        List<Object[]> calls = listener.take();
        check("listener got five calls", calls.size() == 5, calls.size());
        if (calls.size() == 5) {
            check("onMetric channel", calls.get(0)[0].equals("onMetric") && calls.get(0)[1].equals(5));
            sameMap("listener metric map", calls.get(0)[2], 0, false);
            check("onState", calls.get(1)[0].equals("onState"));
            sameMap("listener state map", calls.get(1)[2], 0, true);
            Object[] ev = calls.get(2);
            check("onEvent with a null name as \"\"", ev[0].equals("onEvent") && ev[2].equals(4097)
                  && "".equals(ev[3]) && "v".equals(ev[4]), Arrays.toString(ev));
            Object[] nat = calls.get(3);
            check("onNatReq", nat[0].equals("onNatReq") && "1.2.3.4".equals(nat[2]) && nat[3].equals(41000),
                  Arrays.toString(nat));
            Object[] push = calls.get(4);
            check("onDataAvail (II[BIIJ)", push[0].equals("onDataAvail") && push[2].equals(7)
                  && Arrays.equals(data, (byte[]) push[3]) && push[4].equals(0) && push[5].equals(100)
                  && push[6].equals(90L), Arrays.toString(push));
        }
        for (String t : threads) check("listener call on an engine thread", engineThread(t), t);
        check("listener calls came on the engine's monitor thread", Native.lastRunOnMonitor());
        check("engine threads are detached after each call", Thread.getAllStackTraces().size() <= before,
              Thread.getAllStackTraces().size() + " > " + before);

        Native.logClear();
        check("a call from an attached thread is refused", Native.publishRecord(r, 5, 0, false, true) == -1);
        check("the refusal is logged", Native.logContains("attached failed."));
        check("the refused call reached nobody", listener.take().isEmpty());
        Native.logClear();
        Native.releaseReceiver(r);
        check("release logs the destructor", Native.logContains("~LiveRecieverTP"));
    }

    static void liveStaticReceiver() {
        QelCallBack.take();
        long r = Native.newLiveReceiver(null, 0);
        check("static metric publish", Native.publishRecord(r, 6, 0, false, false) == 0);
        QelCallBack.dataAnswer = 50;
        byte[] data = new byte[50];
        int taken = Native.publishTs(r, 6, 7, data, 200, 500, 1000, 3);
        check("positional push answers", taken == 50, taken);
        check("next offset 250", Native.lastOffset(r) == 250, Native.lastOffset(r));
        QelCallBack.dataAnswer = -2;
        taken = Native.publishTs(r, 6, 7, data, 300, 500, 1000, 3);
        check("answer -2 is returned", taken == -2, taken);
        check("answer -2 leaves the offset", Native.lastOffset(r) == 300, Native.lastOffset(r));
        QelCallBack.dataAnswer = 50;
        Native.publishTs(r, 6, 8, data, 0, 1000, 1000, 0);
        QelCallBack.checkAnswer = 100;
        check("room for exactly len", Native.tryPublish(r, 6, 9, 100, 2000, 0));
        QelCallBack.checkAnswer = 99;
        check("no room for len - 1", !Native.tryPublish(r, 6, 9, 100, 2000, 0));
        Native.logClear();
        Native.internetIp(r, 6, "5.6.7.8", 41001);
        check("static form only logs the address", Native.logContains("onUpdateInternetIPToStaticCall,externIP:5.6.7.8"));
        Native.event(r, 6, 8196, "start", null);

        List<QelCallBack.Call> calls = QelCallBack.take();
        check("static receiver got seven calls", calls.size() == 7, calls.size());
        if (calls.size() == 7) {
            check("static onMetric", calls.get(0).method.equals("onMetric"));
            sameMap("static metric map", calls.get(0).args[1], 0, false);
            Object[] a = calls.get(1).args;
            check("requestId 3: (II[BJII) at 7 x 1000 + 200", calls.get(1).method.equals("onDataAvail/pos")
                  && a[3].equals(7200L) && a[4].equals(3) && a[5].equals(500), Arrays.toString(a));
            a = calls.get(3).args;
            check("requestId 0: (II[BIIJ) with 0 and len", calls.get(3).method.equals("onDataAvail/len")
                  && a[3].equals(0) && a[4].equals(50) && a[5].equals(1000L), Arrays.toString(a));
            a = calls.get(4).args;
            check("data check at 9 x 2000", calls.get(4).method.equals("onCheckRecvDataBuffer")
                  && a[2].equals(100) && a[3].equals(18000L), Arrays.toString(a));
            Object[] ev = calls.get(6).args;
            check("static onEvent with a null value as \"\"", calls.get(6).method.equals("onEvent")
                  && ev[1].equals(8196) && "start".equals(ev[2]) && "".equals(ev[3]), Arrays.toString(ev));
            for (QelCallBack.Call c : calls)
                check("static " + c.method + " on an engine thread", engineThread(c.thread), c.thread);
            check("static calls came on the engine's monitor thread", Native.lastRunOnMonitor());
        }
        // The engine-wide event path, for code without a receiver.
        Native.notifyEvent(6, 4102, "cdn", "http://c");
        calls = QelCallBack.take();
        check("notify_event_to_player reaches QelCallBack.onEvent", calls.size() == 1
              && calls.get(0).method.equals("onEvent") && calls.get(0).args[1].equals(4102)
              && "http://c".equals(calls.get(0).args[3]), calls.size());

        Native.closeReceiver(r);
        Native.logClear();
        Native.event(r, 6, 4097, "after", "close");
        check("after close an event only logs", QelCallBack.take().isEmpty()
              && Native.logContains("find QelCallBack.class failed"));
        check("after close a push fails", Native.publishTs(r, 6, 1, data, 0, 90, 100, 1) == -1);
        Native.releaseReceiver(r);
    }

    static void vodReceiver() {
        QelCallBack.take();
        long r = Native.newVodReceiver(0);
        check("VOD metric publish", Native.publishRecord(r, 7, 1, false, false) == 0);
        check("VOD state publish", Native.publishRecord(r, 7, 1, true, false) == 0);
        QelCallBack.cacheSeconds = 3;
        check("cache time 3 s + 500 ms", Native.cacheTime(r, 7, 500) == 3500, Native.cacheTime(r, 7, 500));
        check("cache time without a buffer", Native.cacheTime(r, 7, -1) == 3000);
        QelCallBack.cacheSeconds = Integer.MAX_VALUE;
        check("a huge cache answer does not wrap", Native.cacheTime(r, 7, 500) == Integer.MAX_VALUE);
        QelCallBack.checkAnswer = 10;
        check("VOD data check", Native.tryPublish(r, 7, 1, 10, 100, 2));
        List<QelCallBack.Call> calls = QelCallBack.take();
        check("VOD calls", calls.size() >= 2, calls.size());
        if (calls.size() >= 2) {
            sameMap("VOD metric map", calls.get(0).args[1], 1, false);
            sameMap("VOD state map", calls.get(1).args[1], 1, true);
        }
        Native.logClear();
        Native.releaseReceiver(r);
        check("VOD release logs the destructor", Native.logContains("~VodRecieverTP"));
    }

    static void throwingAndReentrantCallbacks() {
        long r = Native.newLiveReceiver(null, 0);
        QelCallBack.take();
        QelCallBack.throwIn = "onEvent";
        Native.logClear();
        guarded("throwing onEvent", () -> Native.event(r, 8, 4097, "x", "y"));
        check("the exception is cleared and logged", Native.logContains("java exception cleared"));
        QelCallBack.throwIn = "onMetric";
        guarded("throwing onMetric", () -> Native.publishRecord(r, 8, 0, false, false));
        QelCallBack.throwIn = "";
        check("calls work after a throwing callback", Native.publishRecord(r, 8, 0, false, false) == 0);
        QelCallBack.take();

        QelCallBack.reenter = true;
        QelCallBack.reentryVersion = null;
        guarded("onEvent calling back into the API", () -> Native.event(r, 8, 4097, "stop", "me"));
        QelCallBack.reenter = false;
        check("the re-entrant callback ran", QelCallBack.reentryVersion != null
              && QelCallBack.reentryVersion.startsWith("VER-2.8T14"), QelCallBack.reentryVersion);

        Listener thrower = new Listener();
        thrower.throwAll = true;
        long lr = Native.newLiveReceiver(thrower, 0);
        guarded("throwing listener", () -> {
            int rc = Native.publishRecord(lr, 9, 0, false, false);
            check("a throwing listener's metric fails", rc == -1, rc);
            Native.event(lr, 9, 4097, "x", null);
            Native.internetIp(lr, 9, "1.1.1.1", 1);
        });
        Native.releaseReceiver(lr);
        Native.releaseReceiver(r);
    }

    private Main() {
    }
}
