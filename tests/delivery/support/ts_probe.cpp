/*
 * Finds where packets, PMT and video frames lie in a transport stream, and makes such streams with
 * GStreamer. ts_layout comes first: video_frames needs its packet size, sync offset and video PID.
 * ffprobe supplies PIDs, codec, frame positions and types, while the packet bytes themselves are
 * walked here to find where each frame ends and where its type can be read. The GStreamer helpers
 * check for the needed elements and cache finished output by path.
 */
#include "ts_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "media_fixtures.h"

namespace qztest {

namespace {
// The PID has 13 bits: the low 5 of the second header byte and all 8 of the third.
unsigned pid_at(const std::vector<uint8_t>& d, size_t tsAt) { return ((d[tsAt + 1] & 0x1Fu) << 8) | d[tsAt + 2]; }

// Payload offset within the 188-byte packet, or -1.
int payload_at(const uint8_t* t) {
  // The two adaptation field bits: 1 is payload only, 3 is an adaptation field and then payload. 0
  // and 2 carry no payload.
  unsigned afc = (t[3] >> 4) & 3;
  if (afc == 0 || afc == 2) return -1;
  // The length byte at 4 doesn't count itself, hence 5: a field of 7 bytes puts the payload at 12,
  // and one of 183 leaves no room for any.
  unsigned off = afc == 3 ? 5u + t[4] : 4u;
  return off < 188 ? int(off) : -1;
}

std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, ',')) f.push_back(item);
  return f;
}
}  // namespace

bool ts_layout(const std::string& path, const std::vector<uint8_t>& data, TsLayout& out) {
  out = TsLayout();
  // Four of the largest packets, 816 bytes, keep the fixed offsets below within the data.
  if (data.size() < 4 * 204) return false;
  if (data[0] == 0x47 && data[188] == 0x47) {
    out.ps = 188;
  } else if (data[0] == 0x47 && data[192] == 0x47) {
    out.ps = 192;
  } else if (data[0] == 0x47 && data[204] == 0x47) {
    out.ps = 204;
  } else if (data[4] == 0x47 && data[196] == 0x47) {
    // Here the time code comes first, so sync bytes stand at 4 and 4 + 192 = 196.
    out.ps = 192;
    out.sync = 4;
  } else {
    return false;
  }
  std::string s = run_command("ffprobe -v error -show_entries stream=id,codec_name,codec_type -of csv=p=0 '" + path + "'");
  std::stringstream ss(s);
  std::string line;
  while (std::getline(ss, line)) {
    auto f = split_csv(line);
    // The fields arrive as codec name, type and id. With several matching video streams the last
    // one listed is used.
    if (f.size() < 3 || f[1] != "video") continue;
    if (f[0] != "h264" && f[0] != "hevc") continue;
    out.hevc = f[0] == "hevc";
    out.videoPid = unsigned(std::strtoul(f[2].c_str(), nullptr, 16));
  }
  out.pmtPid = unsigned(std::strtoul(
      run_command("ffprobe -v error -show_entries program=pmt_pid -of csv=p=0 '" + path + "'").c_str(), nullptr, 10));
  bool pat = false;
  for (size_t p = 0; p + out.ps <= data.size(); p += out.ps) {
    const unsigned pid = pid_at(data, p + out.sync);
    if (pid == 0) pat = true;
    // A packet on the PMT's PID counts only once a PAT, PID 0, has gone by; an earlier one is
    // passed over.
    if (pat && pid == out.pmtPid) {
      out.pmtPos = int64_t(p);
      break;
    }
  }
  return out.videoPid != 0 && out.pmtPos >= 0;
}

std::vector<VideoFrame> video_frames(const std::string& path, const std::vector<uint8_t>& data,
                                     const TsLayout& layout) {
  std::vector<VideoFrame> frames;
  std::string fr = run_command("ffprobe -v error -select_streams v -show_entries frame=pkt_pos,key_frame,pict_type "
                               "-of csv=p=0 '" + path + "'");
  std::stringstream fs(fr);
  std::string line;
  while (std::getline(fs, line)) {
    auto f = split_csv(line);
    if (f.size() < 3 || f[1].empty() || f[1] == "N/A") continue;
    VideoFrame v;
    v.key = f[0] == "1";
    v.pos = std::strtoll(f[1].c_str(), nullptr, 10);
    // ffprobe places a 204-byte packet 16 bytes early (at its predecessor's check bytes).
    v.pos = (v.pos + layout.ps - 1) / layout.ps * layout.ps;
    v.type = f[2].empty() ? '?' : f[2][0];
    v.lastPacket = v.settle = v.pos;
    frames.push_back(v);
  }
  // ffprobe lists frames in display order, but each frame's span below ends where the next one
  // starts in the file, so they must be in file order.
  std::sort(frames.begin(), frames.end(), [](const VideoFrame& a, const VideoFrame& b) { return a.pos < b.pos; });
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t until = i + 1 < frames.size() ? frames[i + 1].pos : int64_t(data.size());
    // The frame's ES bytes, each with the packet it came from.
    std::vector<uint8_t> es;
    std::vector<int64_t> from;
    for (int64_t q = frames[i].pos; q + int64_t(layout.sync) + 188 <= until; q += int64_t(layout.ps)) {
      const uint8_t* t = data.data() + q + layout.sync;
      // Audio and table packets lie between the video packets and would break up the elementary
      // stream.
      if (pid_at(data, size_t(q) + layout.sync) != layout.videoPid) continue;
      frames[i].lastPacket = q;
      int off = payload_at(t);
      if (off < 0) continue;
      // A PES header has 9 fixed bytes, the last giving the length of the optional part: a value
      // of 10 puts the first video byte 19 after the payload start.
      if (q == frames[i].pos) off += 9 + t[off + 8];  // after the PES header
      for (int b = off; b < 188; ++b) {
        es.push_back(t[b]);
        from.push_back(q);
      }
    }
    // This stands when no picture NAL is found in the frame's bytes.
    frames[i].settle = frames[i].lastPacket;
    // The search runs over the joined bytes, so a start code split between two packets is found
    // too.
    for (size_t k = 0; k + 3 < es.size(); ++k) {
      if (es[k] != 0 || es[k + 1] != 0 || es[k + 2] != 1) continue;
      const uint8_t h = es[k + 3];
      size_t read = k + 3;  // the byte that settles the picture's type
      if (layout.hevc) {
        // Types 0 to 23 are the slice range, and the low bit belongs to the layer id. 0x26 is type
        // 19 and passes; 0x40 is type 32, a parameter set, and is skipped.
        if ((h & 1) || ((h >> 1) & 0x3F) > 23) continue;
      } else {
        const int type = h & 0x1F;
        // Types 1 to 5 carry slice data: 0x67 is type 7, a parameter set, and is skipped, while
        // 0x41 is type 1 and is taken.
        if (type < 1 || type > 5) continue;
        // Type 5 is settled by the NAL header alone. For the others, if that header is the last
        // byte of a packet, `settle` is the next video packet with payload.
        if (type != 5) read = std::min(es.size() - 1, k + 5);  // slice type within two bytes
      }
      frames[i].settle = from[read];
      break;
    }
  }
  return frames;
}

std::string missing_gst_elements(const std::vector<std::string>& elements) {
  struct Home {
    const char* element;
    const char* package;
  } homes[] = {{"x264enc", "gstreamer1.0-plugins-ugly"}, {"x265enc", "gstreamer1.0-plugins-bad"},
               {"mpegtsmux", "gstreamer1.0-plugins-bad"}, {"hlssink2", "gstreamer1.0-plugins-bad"},
               {"voaacenc", "gstreamer1.0-plugins-bad"},  {"h264parse", "gstreamer1.0-plugins-bad"},
               {"h265parse", "gstreamer1.0-plugins-bad"}, {"aacparse", "gstreamer1.0-plugins-good"}};
  std::string missing;
  int status = 0;
  run_command("gst-launch-1.0 --version >/dev/null 2>&1", &status);
  if (status != 0) return "gst-launch-1.0 (gstreamer1.0-tools)";
  for (const std::string& e : elements) {
    run_command("gst-inspect-1.0 " + e + " >/dev/null 2>&1", &status);
    if (status == 0) continue;
    // An element the table doesn't name is reported as belonging to the base plugins.
    std::string package = "gstreamer1.0-plugins-base";
    for (const Home& h : homes)
      if (e == h.element) package = h.package;
    missing += (missing.empty() ? "" : ", ") + e + " (" + package + ")";
  }
  return missing;
}

std::string make_gst_media(const std::string& dir, const std::string& name, const std::string& pipeline,
                           bool directory) {
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  struct stat st;
  // A directory's own size says nothing about its content, so its existence is enough; a file must
  // also be non-empty.
  if (stat(path.c_str(), &st) == 0 && (directory || st.st_size > 0)) return path;
  const std::string tmp = dir + "/tmp-" + std::to_string(getpid()) + "-" + name;
  std::string p = pipeline;
  for (size_t at; (at = p.find("@OUT@")) != std::string::npos;) p.replace(at, 5, tmp);
  int status = 0;
  // The pipeline writes its files into this directory, so it has to exist before the launch.
  if (directory) mkdir(tmp.c_str(), 0755);
  run_command("timeout 300 gst-launch-1.0 -q -e " + p + " >/dev/null 2>&1", &status);
  if (status != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // A failed run may leave a directory with files in it, which std::remove could not delete.
    run_command("rm -rf '" + tmp + "'");
    return std::string();
  }
  return path;
}

}  // namespace qztest
