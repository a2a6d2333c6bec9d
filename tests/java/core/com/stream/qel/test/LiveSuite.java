package com.stream.qel.test;

import com.stream.qel.JniApi;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.ByteArrayOutputStream;
import java.io.Writer;
import java.net.DatagramSocket;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

// A live channel started through the Java exports against the loopback origin
// (tests/origin/live_origin.py, whose tracker signs its tokens: the engine unlocks them
// through this JVM's RsaHelper): the tracker sees the Connect with the channel's token
// text and then announces, which only an accepted token brings; one 4102 names the CDN;
// the listener is handed segment after segment without a gap, each byte-identical to
// ffmpeg's file; the metric and state maps carry their keys; 4097 comes once the source
// stops; a stop logs out and frees the channel's port.
final class LiveSuite {
    private LiveSuite() {}

    static final class Origin implements AutoCloseable {
        final Process proc;
        final Writer in;
        final BufferedReader out;
        final Map<String, String> ready = new HashMap<>();

        Origin(String src) throws Exception {
            ProcessBuilder pb = new ProcessBuilder("python3", src + "/tests/origin/live_origin.py", "--tracker-token",
                                                   "good", "--keep-segments");
            pb.redirectError(ProcessBuilder.Redirect.INHERIT);
            proc = pb.start();
            in = new OutputStreamWriter(proc.getOutputStream(), StandardCharsets.UTF_8);
            out = new BufferedReader(new InputStreamReader(proc.getInputStream(), StandardCharsets.UTF_8));
            String line = out.readLine();
            if (line != null && line.startsWith("ready "))
                for (String w : line.split(" ")) {
                    int eq = w.indexOf('=');
                    if (eq > 0) ready.put(w.substring(0, eq), w.substring(eq + 1));
                }
        }

        boolean ok() { return ready.containsKey("tracker"); }

        // One command on the origin's standard input; its answer line.
        String command(String line) throws Exception {
            in.write(line + "\n");
            in.flush();
            return out.readLine();
        }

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

    // What the listener was handed, gathered call by call: each segment's bytes in the
    // order they came, the order of the segments, the events and the last maps.
    static final class Media {
        final List<Integer> order = new ArrayList<>();
        final Map<Integer, ByteArrayOutputStream> bytes = new HashMap<>();
        final List<Integer> events = new ArrayList<>();
        final List<String> notices = new ArrayList<>();
        Map<?, ?> metric;
        Map<?, ?> lastMetric;
        Map<?, ?> state;
        // A host that restarts its channel is handed a segment it already holds again: kept once.
        boolean dropRepeats = false;
        int restarts = 0;

        // Always true, so that it can lead a condition.
        boolean take(Listener listener) {
            for (Object[] c : listener.take()) {
                switch ((String) c[0]) {
                    case "onDataAvail": {
                        int ts = (Integer) c[2];
                        byte[] data = (byte[]) c[3];
                        boolean last = !order.isEmpty() && order.get(order.size() - 1) == ts;
                        if (dropRepeats && !last && bytes.containsKey(ts)) break;
                        if (!last) order.add(ts);
                        bytes.computeIfAbsent(ts, k -> new ByteArrayOutputStream()).write(data, 0, (Integer) c[5]);
                        break;
                    }
                    case "onEvent":
                        events.add((Integer) c[2]);
                        if (dropRepeats)
                            System.out.println("event t=" + (System.currentTimeMillis() - started) + " code=" + c[2] +
                                               " name=" + word(c[3]) + " value=" + word(c[4]));
                        if ((Integer) c[2] == 4102) notices.add((String) c[3]);
                        break;
                    case "onMetric":
                        if (metric == null) metric = (Map<?, ?>) c[2];
                        lastMetric = (Map<?, ?>) c[2];
                        break;
                    case "onState":
                        state = (Map<?, ?>) c[2];
                        break;
                    default:
                        break;
                }
            }
            return true;
        }
    }

    static final long started = System.currentTimeMillis();

    static String word(Object text) {
        String t = text == null ? "" : text.toString();
        return t.isEmpty() ? "-" : t.replaceAll("\\s", "_");
    }

    // The segment being handed over when the player or the channel starts again may be cut:
    // it is forgotten, and comes whole again.
    static void dropPartial(Media media) {
        if (media.order.isEmpty()) return;
        media.bytes.remove(media.order.remove(media.order.size() - 1));
    }

    // A player of the segments a node is handed, as ffmpeg and mpv play live HLS: they start
    // three segments behind the playlist's end (three target durations), so playback begins
    // once three whole segments are held; each whole one (the next one began) is reported and
    // adds its duration to what is left to play; a stall whenever none is, and after one it
    // plays on as soon as a whole segment is there again. The clock is injectable.
    static final class Play {
        static final int kStartSegments = 3;
        final double segSeconds;
        final java.util.function.LongSupplier clock;
        int reported = 0, segments = 0, stalls = 0;
        long stallMs = 0, firstMs = -1, playMs = -1, lastTick = -1, stallStart = -1;
        double buffered = 0;

        Play(double segSeconds) { this(segSeconds, () -> System.currentTimeMillis() - started); }

        Play(double segSeconds, java.util.function.LongSupplier clock) {
            this.segSeconds = segSeconds;
            this.clock = clock;
        }

        void report(Media media) {
            reported = Math.min(reported, Math.max(0, media.order.size() - 1));
            for (; reported + 1 < media.order.size(); ++reported) {
                int ts = media.order.get(reported);
                ByteArrayOutputStream b = media.bytes.get(ts);
                long now = clock.getAsLong();
                whole(now);
                System.out.println("segment t=" + now + " name=name_" + ts + ".ts bytes=" + (b == null ? 0 : b.size()) +
                                   " duration=" + segSeconds);
            }
        }

        // One more whole segment at `now`.
        void whole(long now) {
            if (lastTick >= 0) {
                buffered -= (now - lastTick) / 1000.0;
                if (buffered < 0 && stallStart < 0) stallStart = now + Math.round(buffered * 1000);
                if (buffered < 0) buffered = 0;
                lastTick = now;
            }
            if (stallStart >= 0) {
                ++stalls;
                stallMs += now - stallStart;
                stallStart = -1;
            }
            if (firstMs < 0) firstMs = now;
            buffered += segSeconds;
            ++segments;
            if (lastTick < 0 && segments >= kStartSegments) playMs = lastTick = now;
        }
    }

    // The player model on a fake clock: it starts on the third whole segment, absorbs a late
    // one within what it holds, and counts a stall only once nothing is left.
    static void playModel() {
        long[] at = {0};
        Play p = new Play(1.0, () -> at[0]);
        long[] times = {0, 300, 1000, 2900, 3200, 4000, 7300};
        for (long t : times) p.whole(at[0] = t);
        Main.check("play starts on the third whole segment", p.playMs == 1000 && p.firstMs == 0, p.playMs);
        // Holds 3 s at 1000: 2900 is late but within it; 4000 brings it to 3 s again; 7300 is
        // 0.3 s past it (a player that started on the first segment would stall 1.3 s there).
        Main.check("a late segment within the start buffer is no stall; one past it is one",
                   p.stalls == 1 && p.stallMs == 300, p.stalls + " " + p.stallMs);
        Main.check("play goes on at once after a stall", p.buffered > 0.99 && p.buffered < 1.01, p.buffered);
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

    // The origin is up and the engine started in a work folder of its own.
    static boolean startEngine(Origin origin, String prefix) throws Exception {
        Main.check("the loopback origin starts", origin.ok(), origin.ready);
        if (!origin.ok()) return false;
        File work = Files.createTempDirectory(prefix).toFile();
        work.deleteOnExit();
        Main.check("init returns 0", JniApi.init(work.getAbsolutePath() + "/", "") == 0);
        return true;
    }

    // The port of the range from base on that the tracker saw a datagram of `type` from, or 0.
    static int portOf(Origin origin, int type, int base) throws Exception {
        for (int p = base; p < base + 20; ++p)
            if (!origin.tracker("in", type, "127.0.0.1:" + p).isEmpty()) return p;
        return 0;
    }

    static boolean udpFree(int port) {
        try (DatagramSocket s = new DatagramSocket(port)) {
            return true;
        } catch (Exception e) {
            return false;
        }
    }

    // A host of one live channel as an application writes it: it takes what its listener
    // was handed, plays it (Play), and starts the channel again on no signal (4097) and on a
    // new stream (4099), the player again on 4100; never inside the listener's call.
    static final class Host {
        final String init, start;
        final Media media = new Media();
        final Play play;
        Listener listener;
        int chan;

        Host(String init, String start, double segSeconds) {
            this.init = init;
            this.start = start;
            media.dropRepeats = true;
            play = new Play(segSeconds);
            open();
        }

        private void open() {
            listener = new Listener();
            listener.dataAnswer = Integer.MAX_VALUE;
            chan = JniApi.startChannel(init, start, listener);
        }

        void step() {
            int seen = media.events.size();
            media.take(listener);
            play.report(media);
            int again = 0;
            for (int code : media.events.subList(seen, media.events.size()))
                if (code == 4097 || code == 4099) again = code;
                else if (code == 4100 && again == 0) again = code;
            if (again == 4100) {
                dropPartial(media);
                System.out.println("restart t=" + (System.currentTimeMillis() - started) + " code=4100 chan=" + chan);
            } else if (again != 0) {
                JniApi.stopChannel(chan);
                media.take(listener);
                dropPartial(media);
                if (again == 4099) media.bytes.clear();  // a new stream's numbers are other media
                open();
                ++media.restarts;
                System.out.println("restart t=" + (System.currentTimeMillis() - started) + " code=" + again +
                                   " chan=" + chan);
            }
        }

        // Steps every 100 ms for `ms`, or until the condition holds; whether it held.
        boolean run(long ms, Condition until) throws Exception {
            long end = System.currentTimeMillis() + ms;
            while (System.currentTimeMillis() < end && chan > 0) {
                step();
                if (until != null && until.holds()) return true;
                Thread.sleep(100);
            }
            return until != null && until.holds();
        }

        void stop() {
            if (chan > 0) JniApi.stopChannel(chan);
            media.take(listener);
        }
    }

    // One engine of a swarm, run in a JVM of its own by the swarm script: it plays the
    // channel the properties name for qel.seconds, reports each segment and a summary,
    // writes each whole segment it was handed to qel.out as name_N.ts, and prints its last
    // metric map as "metric k=v ...".
    static void node() throws Exception {
        File work = Files.createTempDirectory("qel-jni-node").toFile();
        work.deleteOnExit();
        Main.check("init returns 0", JniApi.init(work.getAbsolutePath() + "/", "") == 0);
        Host host = new Host(System.getProperty("qel.init"), System.getProperty("qel.start"),
                             Double.parseDouble(System.getProperty("qel.segseconds", "1")));
        Main.check("startChannel returns a channel id", host.chan > 0, host.chan);
        host.run(Long.parseLong(System.getProperty("qel.seconds", "30")) * 1000, null);
        host.stop();
        Media media = host.media;
        Play play = host.play;
        System.out.println("summary segments=" + play.segments + " stalls=" + play.stalls + " stall_ms=" +
                           play.stallMs + " first_segment_ms=" + play.firstMs + " play_start_ms=" + play.playMs + " restarts=" + media.restarts);
        Path out = Path.of(System.getProperty("qel.out"));
        for (int i = 0; i + 1 < media.order.size(); ++i) {
            int ts = media.order.get(i);
            if (media.bytes.containsKey(ts))
                Files.write(out.resolve("name_" + ts + ".ts"), media.bytes.get(ts).toByteArray());
        }
        StringBuilder line = new StringBuilder("metric");
        if (media.lastMetric != null)
            for (Map.Entry<?, ?> e : media.lastMetric.entrySet()) line.append(' ').append(e.getKey()).append('=').append(e.getValue());
        System.out.println(line);
        Main.check("uninit returns 0", JniApi.uninit() == 0);
    }

    // The CDN away for 35 s under a Java host: the pacer gives up (4097), the host starts
    // the channel again, and plays again within seconds of the CDN's return, past what it
    // played before, every whole segment byte-identical to ffmpeg's file.
    static void hostRestart() throws Exception {
        try (Origin origin = new Origin(System.getProperty("qel.src"))) {
            if (!startEngine(origin, "qel-jni-restart")) return;
            Host host = new Host("cid=4444&" + origin.ready.get("init"),
                                 origin.ready.get("start") + "&port-b=" + freePort() + "&port-r=20", 1);
            Main.check("startChannel returns a channel id", host.chan > 0, host.chan);
            if (host.chan <= 0) return;
            Main.check("three segments play", host.run(60000, () -> host.play.segments >= 3), host.play.segments);
            Main.check("the CDN goes away", "ok".equals(origin.command("cdn down")));
            host.run(35000, null);
            Main.check("the host started the channel again on 4097", host.media.restarts >= 1, host.media.events);
            int before = host.play.segments;
            int last = host.media.order.isEmpty() ? 0 : host.media.order.get(host.media.order.size() - 1);
            String answer = origin.command("cdn up");
            Main.check("the CDN is back", answer != null && answer.startsWith("ok"), answer);
            long back = System.currentTimeMillis();
            Main.check("it plays again within 4 s of the return",
                       host.run(4000, () -> host.play.segments > before), host.play.segments);
            System.out.println("played again " + (System.currentTimeMillis() - back) + " ms after the return");
            Main.check("and goes on", host.run(15000, () -> host.play.segments >= before + 3), host.play.segments);
            host.stop();
            List<Integer> order = host.media.order;
            Main.check("past what it played before", order.get(order.size() - 2) > last, order);
            List<Integer> differ = new ArrayList<>();
            for (int i = 0; i + 1 < order.size(); ++i) {
                int ts = order.get(i);
                byte[] want = Files.readAllBytes(Path.of(origin.ready.get("dir"), "name_" + ts + ".ts"));
                if (!Arrays.equals(want, host.media.bytes.get(ts).toByteArray())) differ.add(ts);
            }
            Main.check("each whole segment is byte-identical to ffmpeg's file", differ.isEmpty(), differ);
            Main.check("uninit returns 0", JniApi.uninit() == 0);
        }
    }

    // The tracker killed while a channel (holding the tracker's token) plays, and started
    // again on its port 35 s later: the host logs in again within 30 s of the return (a
    // connect reply in its own login and cc, its token checked again, announces taken),
    // not after the client's 120 s watch of a silent tracker; a newcomer is told of it.
    static void trackerRestart() throws Exception {
        String src = System.getProperty("qel.src");
        try (Origin origin = new Origin(src)) {
            if (!startEngine(origin, "qel-jni-tr")) return;
            int base = freePort();
            Listener listener = new Listener();
            listener.dataAnswer = Integer.MAX_VALUE;
            int chan = JniApi.startChannel("cid=4343&" + origin.ready.get("init"),
                                           origin.ready.get("start") + "&port-b=" + base + "&port-r=20", listener);
            Main.check("startChannel returns a channel id", chan > 0, chan);
            if (chan <= 0) return;
            final int[] port = {0};
            Main.check("the token unlocked by RsaHelper: the channel announces",
                       eventually(() -> (port[0] = portOf(origin, 1003, base)) != 0, 20000));
            String from = "127.0.0.1:" + port[0];
            Main.check("the tracker is killed", "ok".equals(origin.command("kill tracker")));
            Thread.sleep(35000);
            int before = origin.tracker("out", 1002, from).size();
            String answer = origin.command("restart tracker");
            Main.check("the tracker starts again on its port", answer != null && answer.startsWith("ok"), answer);
            long back = System.currentTimeMillis();
            Main.check("a connect reply with a checked token logs the host in again within 30 s",
                       eventually(() -> origin.tracker("out", 1002, from).size() > before, 30000));
            List<String> replies = origin.tracker("out", 1002, from);
            String reply = replies.isEmpty() ? "" : replies.get(replies.size() - 1);
            Main.check("the reply carries a good token", reply.contains(" token=good "), reply);
            final int[] announces = {origin.tracker("in", 1003, from).size()};
            Main.check("the host announces in that login at once (its token held)",
                       eventually(() -> origin.tracker("in", 1003, from).size() > announces[0], 10000));
            System.out.println("logged in again " + (System.currentTimeMillis() - back) + " ms after the return");
            // The restarted tracker names the host to a newcomer of the channel.
            String clients = origin.command("tracker clients");
            Main.check("the restarted tracker knows the host again", clients != null && clients.contains("4343:"),
                       clients);
            Main.check("no token failure was reported", listener.take().stream().noneMatch(
                c -> "onEvent".equals(c[0]) && (Integer) c[2] == 4098));
            Main.check("stopChannel returns 0", JniApi.stopChannel(chan) == 0);
            Main.check("uninit returns 0", JniApi.uninit() == 0);
        }
    }

    static void run() throws Exception {
        String src = System.getProperty("qel.src");
        try (Origin origin = new Origin(src)) {
            if (!startEngine(origin, "qel-jni-live")) return;
            int base = freePort();
            String start = origin.ready.get("start") + "&port-b=" + base + "&port-r=20";
            Main.check("setLog returns 0", JniApi.setLog(true, 3) == 0);  // state maps need the screen line
            Listener listener = new Listener();
            listener.dataAnswer = Integer.MAX_VALUE;  // every piece taken whole
            int chan = JniApi.startChannel("cid=4242&" + origin.ready.get("init"), start, listener);
            Main.check("startChannel returns a channel id", chan > 0, chan);
            if (chan <= 0) return;
            // The transport took a port of the range: the tracker names it.
            final int[] port = {0};
            Main.check("the tracker sees the Connect from the channel's port range",
                       eventually(() -> (port[0] = portOf(origin, 1001, base)) != 0, 10000));
            String from = "127.0.0.1:" + port[0];
            List<String> connects = origin.tracker("in", 1001, from);
            Main.check("the Connect carries the token text", !connects.isEmpty() && connects.get(0).contains("54304b"),
                       connects);
            Main.check("the token unlocked by RsaHelper: the channel announces",
                       eventually(() -> !origin.tracker("in", 1003, from).isEmpty(), 15000));
            Main.check("the announcing channel gets its address notice",
                       eventually(() -> !origin.tracker("out", 1011, from).isEmpty(), 10000));
            Media media = new Media();
            Main.check("four whole segments reach the listener",
                       eventually(() -> media.take(listener) && media.order.size() >= 5, 60000), media.order);
            List<Integer> gaps = new ArrayList<>();
            for (int i = 1; i < media.order.size(); ++i)
                if (media.order.get(i) != media.order.get(i - 1) + 1) gaps.add(media.order.get(i));
            Main.check("the segments follow each other without a gap or a repeat", gaps.isEmpty(), media.order);
            // Every segment but the newest is whole.
            List<Integer> differ = new ArrayList<>();
            for (int i = 0; i + 1 < media.order.size(); ++i) {
                int ts = media.order.get(i);
                byte[] want = Files.readAllBytes(Path.of(origin.ready.get("dir"), "name_" + ts + ".ts"));
                if (!Arrays.equals(want, media.bytes.get(ts).toByteArray())) differ.add(ts);
            }
            Main.check("each segment is byte-identical to ffmpeg's file", differ.isEmpty(), differ);
            Main.check("one 4102 names the CDN of the notice", media.notices.size() == 1 &&
                       media.notices.get(0).equals("chid=c1&cgid=7&type=cdn&desc=cdn1&addr=127.0.0.1:" +
                                                   origin.ready.get("port") + "&token=" + origin.ready.get("token")),
                       media.notices);
            Main.check("a metric map and a state map arrive",
                       eventually(() -> media.take(listener) && media.metric != null && media.state != null, 20000));
            if (media.metric != null)
                Main.check("the metric map has the CDN's figures",
                           "1".equals(media.metric.get("cdnMode")) && media.metric.containsKey("recv_ts_ok_p") &&
                           "1".equals(media.metric.get("metricState")), media.metric);
            Main.check("the origin's source stops", "ok".equals(origin.command("freeze")));
            Main.check("4097 once the source stopped",
                       eventually(() -> media.take(listener) && media.events.contains(4097), 45000), media.events);
            Main.check("stopChannel returns 0", JniApi.stopChannel(chan) == 0);
            Main.check("the stop logs out", eventually(() -> !origin.tracker("in", 1009, from).isEmpty(), 6000));
            Main.check("the channel's port is free within the close ticks", eventually(() -> udpFree(port[0]), 6000));
            Main.check("uninit returns 0", JniApi.uninit() == 0);
        }
    }
}
