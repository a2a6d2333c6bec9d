// MPEG-TS files as ffprobe reads them, for the TS analyser tests: the video frames with
// their type, key flag and packets, and the packagers that write such files (ffmpeg,
// GStreamer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qztest {

// Where the packets of a TS file lie: `ps` bytes a packet, the TS header `sync` bytes into
// each (4 for M2TS units that start with their time code).
struct TsLayout {
  unsigned ps = 188;
  unsigned sync = 0;
  unsigned pmtPid = 0;
  unsigned videoPid = 0;
  bool hevc = false;
  int64_t pmtPos = -1;  // the PMT packet (the first on its PID after the PAT)
};
// The layout read from the data (packet size and time code by the sync bytes) and from
// ffprobe (PIDs and codec); false when the file has no H.264 or H.265 video.
bool ts_layout(const std::string& path, const std::vector<uint8_t>& data, TsLayout& out);

struct VideoFrame {
  int64_t pos;         // its first packet (where its PES starts)
  char type;           // ffprobe's picture type: I, P, B
  bool key;            // ffprobe's key_frame
  int64_t lastPacket;  // its last video packet
  int64_t settle;      // the packet in which its picture NAL (and slice type) is read
};
// The video frames in file order, from `ffprobe -show_frames`, with their packets.
std::vector<VideoFrame> video_frames(const std::string& path, const std::vector<uint8_t>& data,
                                     const TsLayout& layout);

// The GStreamer elements of this list that gst-inspect-1.0 does not know, with the Debian
// package that holds each ("x265enc (gstreamer1.0-plugins-bad)"); empty when all are there.
std::string missing_gst_elements(const std::vector<std::string>& elements);
// Runs `gst-launch-1.0 -q -e <pipeline>` with every "@OUT@" replaced by a temporary path
// in `dir`, then renames it to `dir`/`name` (a file, or a directory when the pipeline
// writes one). Reuses an existing result. The path, or an empty text on failure.
std::string make_gst_media(const std::string& dir, const std::string& name, const std::string& pipeline,
                           bool directory = false);

}  // namespace qztest
