package com.stream.qel.test;

import com.stream.qel.JniApi;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.net.DatagramSocket;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

// A live channel started through the Java exports against the loopback origin
// (tests/origin/live_origin.py, whose tracker signs its tokens: the engine unlocks them
// through this JVM's RsaHelper): the tracker sees the Connect with the channel's token
// text and then announces, which only an accepted token brings; a stop logs out and
// frees the channel's port.
final class LiveSuite {
    private LiveSuite() {}

    static final class Origin implements AutoCloseable {
        final Process proc;
        final Writer in;
        final Map<String, String> ready = new HashMap<>();

        Origin(String src) throws Exception {
            ProcessBuilder pb = new ProcessBuilder("python3", src + "/tests/origin/live_origin.py", "--tracker-token",
                                                   "good");
            pb.redirectError(ProcessBuilder.Redirect.INHERIT);
            proc = pb.start();
            in = new OutputStreamWriter(proc.getOutputStream(), StandardCharsets.UTF_8);
            BufferedReader out = new BufferedReader(new InputStreamReader(proc.getInputStream(), StandardCharsets.UTF_8));
            String line = out.readLine();
            if (line != null && line.startsWith("ready "))
                for (String w : line.split(" ")) {
                    int eq = w.indexOf('=');
                    if (eq > 0) ready.put(w.substring(0, eq), w.substring(eq + 1));
                }
        }

        boolean ok() { return ready.containsKey("tracker"); }

        // The tracker's log lines of one direction and type sent from or to `addr`.
        List<String> tracker(String dir, int type, String addr) throws Exception {
            List<String> out = new ArrayList<>();
            for (String l : Files.readAllLines(Path.of(ready.get("tracker_log")), StandardCharsets.UTF_8))
                if (l.startsWith(dir + " ") && l.contains(" type=" + type + " ") && l.contains("=" + addr + " "))
                    out.add(l);
            return out;
        }

        @Override
        public void close() throws Exception {
            try {
                in.write("quit\n");
                in.flush();
            } catch (Exception e) {
                // already gone
            }
            if (!proc.waitFor(20, java.util.concurrent.TimeUnit.SECONDS)) proc.destroyForcibly().waitFor();
        }
    }

    interface Condition {
        boolean holds() throws Exception;
    }

    static boolean eventually(Condition c, long ms) throws Exception {
        long end = System.currentTimeMillis() + ms;
        while (System.currentTimeMillis() < end) {
            if (c.holds()) return true;
            Thread.sleep(50);
        }
        return c.holds();
    }

    static int freePort() throws Exception {
        try (ServerSocket s = new ServerSocket(0)) {
            return s.getLocalPort();
        }
    }

    static boolean udpFree(int port) {
        try (DatagramSocket s = new DatagramSocket(port)) {
            return true;
        } catch (Exception e) {
            return false;
        }
    }

    static void run() throws Exception {
        String src = System.getProperty("qel.src");
        try (Origin origin = new Origin(src)) {
            Main.check("the loopback origin starts", origin.ok(), origin.ready);
            if (!origin.ok()) return;
            File work = Files.createTempDirectory("qel-jni-live").toFile();
            work.deleteOnExit();
            Main.check("init returns 0", JniApi.init(work.getAbsolutePath() + "/", "") == 0);
            int base = freePort();
            String start = origin.ready.get("start") + "&port-b=" + base + "&port-r=20";
            Listener listener = new Listener();
            int chan = JniApi.startChannel("cid=4242&" + origin.ready.get("init"), start, listener);
            Main.check("startChannel returns a channel id", chan > 0, chan);
            if (chan <= 0) return;
            // The transport took a port of the range: the tracker names it.
            final int[] port = {0};
            Main.check("the tracker sees the Connect from the channel's port range", eventually(() -> {
                for (int p = base; p < base + 20 && port[0] == 0; ++p)
                    if (!origin.tracker("in", 1001, "127.0.0.1:" + p).isEmpty()) port[0] = p;
                return port[0] != 0;
            }, 10000));
            String from = "127.0.0.1:" + port[0];
            List<String> connects = origin.tracker("in", 1001, from);
            Main.check("the Connect carries the token text", !connects.isEmpty() && connects.get(0).contains("54304b"),
                       connects);
            Main.check("the token unlocked by RsaHelper: the channel announces",
                       eventually(() -> !origin.tracker("in", 1003, from).isEmpty(), 15000));
            Main.check("the announcing channel gets its address notice",
                       eventually(() -> !origin.tracker("out", 1011, from).isEmpty(), 10000));
            Main.check("stopChannel returns 0", JniApi.stopChannel(chan) == 0);
            Main.check("the stop logs out", eventually(() -> !origin.tracker("in", 1009, from).isEmpty(), 6000));
            Main.check("the channel's port is free within the close ticks", eventually(() -> udpFree(port[0]), 6000));
            Main.check("uninit returns 0", JniApi.uninit() == 0);
        }
    }
}
