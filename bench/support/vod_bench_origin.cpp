/*
 * Builds a complete loopback VOD setup in its constructor and then starts viewer processes against
 * it. An encoded MP4 is sliced into blocks under the nginx root and copied whole beside them,
 * nginx is started on that root, and the tracker is given nginx's address last, since its port
 * must be known by then. The first failing step records error_ and stops, leaving later members
 * null, so callers must check ok() before using ports, URLs or viewers.
 */
#include "bench/support/vod_bench_origin.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "tests/delivery/support/media_fixtures.h"
#include "tests/vod/support/vod_cdn_item.h"

namespace qzbench {
namespace {

// A fixed item name used for the folder and the chan value; the MP4's real digest is kept in
// sha1_.
const char kHash[] = "5F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C";

// The tracker's option values are URL-escaped texts; these hold only what needs it.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The percent sign is in the list so that one already in the text is escaped too; '/' becomes
    // %2F. Braces pass through, which keeps {hash} intact.
    if (c == ':' || c == '/' || c == '&' || c == '=' || c == ' ' || c == ',' || c == ';' || c == '%') {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(c));
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

VodBenchOrigin::VodBenchOrigin(int seconds) {
  if (!qztest::have_encoder("libx264")) {
    error_ = "ffmpeg with libx264 is needed";
    return;
  }
  const std::string mp4 = qztest::make_media(
      dir_.path(), "item.mp4",
      "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t " + std::to_string(seconds) +
          " -c:v libx264 -preset veryfast -b:v 1600k -maxrate 1600k -bufsize 1600k -c:a aac -b:a 64k");
  if (mp4.empty()) {
    error_ = "ffmpeg failed to make the MP4";
    return;
  }
  struct stat st {};
  stat(mp4.c_str(), &st);
  size_ = static_cast<uint64_t>(st.st_size);
  const std::string root = dir_.path() + "/root";
  const qztest::SlicedItem item = qztest::slice_item(mp4, root + "/vod/" + kHash, kBlock, size_);
  int status = 0;
  // The && chain makes status cover the copy as well as the folders.
  qztest::run_command("mkdir -p '" + root + "/direct' '" + dir_.path() + "/nginx' && cp '" + mp4 + "' '" + root +
                          "/direct/item.mp4'",
                      &status);
  if (!item.ok || status != 0) {
    error_ = "split or cp (coreutils) failed";
    return;
  }
  // An ofstream creates no folders, so this has to follow the slicing into the same directory.
  std::ofstream(root + "/vod/" + kHash + "/index.mpt") << item.mpt;
  // sha1sum prints the digest followed by a file name; the first 40 characters are the digest
  // alone.
  sha1_ = qztest::run_command("sha1sum < '" + mp4 + "'").substr(0, 40);
  // Block requests need the X-Demo header that the tracker hands out below, while /direct/ stays
  // open to plain clients.
  nginx_.reset(new qztest::NginxServer(dir_.path() + "/nginx", root,
                                       "    location /vod/ { if ($http_x_demo != \"1\") { return 403; } }\n"));
  if (!nginx_->ok()) {
    error_ = "nginx is needed (apt-get install nginx)";
    return;
  }
  tracker_.reset(new qztest::TestTrackerProc({"127.0.0.1"}));
  if (!tracker_->ok()) {
    error_ = "the loopback tracker did not start: " + tracker_->error();
    return;
  }
  // A C++ host has no RSA for a signed token: the tracker hands out none.
  const std::string token = escaped("cliStreamHash={hash}&mediaId={hash}&hlsIndex=index.mpt&fileKey=K1&playType=MPT");
  // The play information is sent only after the token command was accepted, because || stops at
  // the first failure.
  if (tracker_->command("set token nokey").compare(0, 2, "ok") != 0 ||
      tracker_->command("set playinfo groups=4:gid=9,value=3,desc=cdn,server=" + escaped(nginx_->url("/vod/")) +
                        "{hash},token=" + token + ",header=" + escaped("X-Demo: 1"))
              .compare(0, 2, "ok") != 0)
    error_ = "the tracker refused its play information";
}

// Both the play-information request and the play request use this text, so they name the same
// item, with usize equal to the slice size.
std::string VodBenchOrigin::account() const {
  return std::string("chan=") + kHash + "&pt=MPT&fsize=" + std::to_string(size_) + "&usize=" +
         std::to_string(kBlock) + "&tt=T1&ndisk=D1&fkey=K1&fid=F1&nduser=u1&ndpwd=p1&ndlgtyp=pwd";
}

std::unique_ptr<qztest::LiveViewerProc> VodBenchOrigin::viewer(const std::string& cache, bool ask,
                                                               const std::vector<std::string>& more) {
  const std::string init = "cid=3001#fdir=" + dir_.path() + "/" + cache + "#th=" + tracker_->addr(0);
  std::vector<std::string> words = {"--seconds", "-1"};
  if (ask) words.insert(words.end(), {"--info", "rqxinfo=1&" + account()});
  // The caller's words go last, after the default --seconds -1.
  words.insert(words.end(), more.begin(), more.end());
  return std::unique_ptr<qztest::LiveViewerProc>(new qztest::LiveViewerProc(
      init, "cdn=1&" + account(), words, qztest::LiveViewerProc::program("vod_viewer")));
}

}  // namespace qzbench
