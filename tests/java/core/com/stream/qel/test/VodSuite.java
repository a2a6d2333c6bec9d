package com.stream.qel.test;

import com.stream.qel.JniApi;
import java.io.File;
import java.nio.file.Files;

// A VOD item started through the Java exports of the shipped library in work mode 2: the
// start, the block and offset requests of a started item, the cache query and the standard
// playlist answer; a stopped item takes no request; the switch back to live ends it.
final class VodSuite {
    private VodSuite() {}

    static final String HASH = "0123456789ABCDEF0123456789ABCDEF01234567";

    static void run() throws Exception {
        int rc = JniApi.init(Main.workDir(), "");
        Main.check("vod: init returns 0", rc == 0, rc);
        File cache = Files.createTempDirectory("qel-vod-cache").toFile();
        cache.deleteOnExit();
        JniApi.setParam("vodInit=fdir=" + cache.getAbsolutePath() + "#port=45000:500&wkm=2");
        int chan = JniApi.startVodChannel("chan=" + HASH + "&pt=MPT&ucache=1&usize=1000&fsize=4500", "ignored");
        Main.check("vod: startVodChannel gives a channel id", chan > 0, chan);
        Main.check("vod: requestData", JniApi.requestData(chan, 1500L) != -1);
        Main.check("vod: requestDataFromBlockId", JniApi.requestDataFromBlockId(chan, 2) != -1);
        Main.check("vod: requestDataByBlockName", JniApi.requestDataByBlockName(chan, "item_3.dat") != -1);
        Main.check("vod: requestDataFromBlockName needs a player buffer",
                   JniApi.requestDataFromBlockName(chan, "item_3.dat") == -1);
        Main.check("vod: isBlockCached of a block not stored", JniApi.isBlockCached(chan, 1) == 0);
        Main.check("vod: getStandardM3u8 of an MPT item", "".equals(JniApi.getStandardM3u8(chan)));
        String list = JniApi.getLocalChannels();
        Main.check("vod: getLocalChannels lists the item", list != null && list.contains(HASH), list);
        int info = JniApi.requestVodInfoToPlay(
            "chan=" + HASH.replace('0', '9') + "&pt=MPT&rqxinfo=1&usize=1000&fsize=4500", "ignored");
        Main.check("vod: requestVodInfoToPlay gives a channel id", info > 0, info);
        JniApi.stopChannel(info);
        JniApi.stopChannel(chan);
        Main.check("vod: a stopped item takes no request", JniApi.requestData(chan, 0L) == -1);
        JniApi.setParam("wkm=1");
        Main.check("vod: no VOD request in live mode", JniApi.requestDataFromBlockId(chan, 1) == -1);
        Main.check("vod: uninit returns 0", JniApi.uninit() == 0);
    }
}
