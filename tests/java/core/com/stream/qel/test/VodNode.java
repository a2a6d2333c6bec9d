package com.stream.qel.test;

import com.stream.qel.JniApi;
import com.stream.qel.QelCallBack;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;

// One VOD viewer of a swarm or an end-to-end test, run in a JVM of its own (its RsaHelper
// unlocks the tracker's signed token, which links to common peers need). It asks the
// tracker for the item's play information (qel.info, the request road), starts the item
// with the answer's parameters and qel.start (qel.peers=1 drops the CDN mode and the server
// of the answer, so the blocks come from peers; qel.start then names the server), reads the whole item from the engine's local HTTP server as a
// player does and keeps serving its peers until qel.stop exists or qel.linger seconds pass.
// Files beside qel.out: the item's bytes, ".sha1", ".probe" (ffprobe's duration, with
// qel.ffprobe=1), ".url" once it plays and ".done" with "ms=<read time> bytes=<n>".
final class VodNode {
    private VodNode() {}

    static String prop(String key, String fallback) {
        String v = System.getProperty(key);
        return v == null ? fallback : v;
    }

    static void write(String path, String text) throws Exception {
        Path tmp = Path.of(path + ".tmp");
        Files.write(tmp, text.getBytes(StandardCharsets.UTF_8));
        Files.move(tmp, Path.of(path), java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }

    // The text of the 8197 event of `chan` (the parameters to start the item with), or null.
    static String rqxAnswer(int chan, long ms) throws Exception {
        long end = System.currentTimeMillis() + ms;
        while (System.currentTimeMillis() < end) {
            for (QelCallBack.Call c : QelCallBack.take()) {
                if (!"onEvent".equals(c.method) || (Integer) c.args[0] != chan) continue;
                System.out.println("event code=" + c.args[1] + " name=" + LiveSuite.word(c.args[2]));
                if ((Integer) c.args[1] == 8197) {
                    for (int i = 2; i <= 3; ++i)
                        if (c.args[i] != null && c.args[i].toString().contains("chan=")) return c.args[i].toString();
                }
            }
            Thread.sleep(50);
        }
        return null;
    }

    static String withoutCdn(String params) {
        StringBuilder out = new StringBuilder();
        for (String item : params.split("&")) {
            if (item.startsWith("cdn=") || item.startsWith("cdnucb=") || item.startsWith("cgSvrId=") ||
                item.startsWith("cgCkSum=") || item.startsWith("cgSvrDesc="))
                continue;
            if (out.length() > 0) out.append('&');
            out.append(item);
        }
        return out.toString();
    }

    static byte[] fetch(String url) throws Exception {
        HttpURLConnection c = (HttpURLConnection) new URL(url).openConnection();
        c.setConnectTimeout(5000);
        c.setReadTimeout(120000);
        int status = c.getResponseCode();
        if (status != 200) throw new IllegalStateException("local server answered " + status);
        try (InputStream in = c.getInputStream()) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buf = new byte[65536];
            for (int n; (n = in.read(buf)) > 0;) out.write(buf, 0, n);
            return out.toByteArray();
        }
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02x", x));
        return s.toString();
    }

    static void run() throws Exception {
        File work = Files.createTempDirectory("qel-jni-vodnode").toFile();
        work.deleteOnExit();
        String out = prop("qel.out", work.getAbsolutePath() + "/item");
        Main.check("init returns 0", JniApi.init(work.getAbsolutePath() + "/", "") == 0);
        if ("1".equals(System.getenv("QZ_VOD_NODE_LOG"))) JniApi.setLog(true, 6);
        Main.check("the VOD settings are taken", JniApi.setParam(
            "vodInit=fdir=" + work.getAbsolutePath() + "/cache#" + prop("qel.vodinit", "") + "&wkm=2") == 0);
        String start = prop("qel.start", "");
        String info = prop("qel.info", "");
        if (!info.isEmpty()) {
            int ask = JniApi.startVodChannel(info + "&rqxinfo=1", "");
            Main.check("requestVodInfoToPlay gives a channel id", ask > 0, ask);
            String answer = ask > 0 ? rqxAnswer(ask, 30000) : null;
            Main.check("the play information arrives (8197)", answer != null);
            if (ask > 0) JniApi.stopChannel(ask);
            if (answer == null) return;
            System.out.println("rqx " + answer.replaceAll("(fkey|ndpwd|nduser|tk)=[^&]*", "$1=-"));
            // eproxy=1: the engine's local HTTP server is the player's source.
            start = ("1".equals(prop("qel.peers", "0")) ? withoutCdn(answer) : answer) + "&eproxy=1" + start;
        }
        int chan = JniApi.startVodChannel(start, "");
        Main.check("startVodChannel gives a channel id", chan > 0, chan);
        if (chan <= 0) return;
        long size = Long.parseLong(prop("qel.size", "0"));
        JniApi.initEngineProxyBuffer(chan, Integer.parseInt(prop("qel.block", "262144")), size, 1, 0, "", 0);
        int port = JniApi.setAndGetPort(0);
        String url = "http://127.0.0.1:" + port + "/" + chan + "/item.mp4";
        write(out + ".url", url + "\n");
        long t0 = System.currentTimeMillis();
        byte[] item = new byte[0];
        try {
            item = fetch(url);
        } catch (Exception e) {
            Main.check("the local server gives the item", false, e);
        }
        long ms = System.currentTimeMillis() - t0;
        Files.write(Path.of(out), item);
        write(out + ".sha1", hex(MessageDigest.getInstance("SHA-1").digest(item)) + "\n");
        Main.check("the whole item came", size == 0 || item.length == size, item.length + " of " + size);
        if ("1".equals(prop("qel.ffprobe", "0"))) {
            Process p = new ProcessBuilder("ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                           "csv=p=0", url).redirectErrorStream(true).start();
            String probe = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
            p.waitFor();
            write(out + ".probe", probe + "\n");
        }
        write(out + ".done", "ms=" + ms + " bytes=" + item.length + "\n");
        System.out.println("played ms=" + ms + " bytes=" + item.length);
        Path stop = Path.of(prop("qel.stop", out + ".stop"));
        long end = System.currentTimeMillis() + Long.parseLong(prop("qel.linger", "0")) * 1000;
        while (System.currentTimeMillis() < end && !Files.exists(stop)) {
            QelCallBack.take();
            Thread.sleep(100);
        }
        JniApi.stopChannel(chan);
        JniApi.closeEngineProxyBuffer(chan);
        Main.check("uninit returns 0", JniApi.uninit() == 0);
    }
}
