// Real media made by ffmpeg at test time, and what ffprobe says about it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/runtime/support/file_bytes.h"

namespace qztest {

// Runs a shell command; returns its standard output, sets `status` to its exit status.
std::string run_command(const std::string& cmd, int* status = nullptr);
// True when `ffmpeg -encoders` lists the encoder.
bool have_encoder(const std::string& name);

// Makes `dir`/`name` with `ffmpeg -v error -y <args> <path>` unless it exists already
// (written to a temporary name and renamed, so parallel tests never see half a file).
// Returns the path, or an empty text when ffmpeg failed.
std::string make_media(const std::string& dir, const std::string& name, const std::string& args);

bool write_file(const std::string& path, const std::vector<uint8_t>& data);
bool write_file(const std::string& path, const std::string& text);

// Every 188-byte packet followed by `pad` bytes of 0xFF (204-byte packets for pad 16).
std::vector<uint8_t> pad_packets(const std::vector<uint8_t>& ts, unsigned pad);

struct ProbePacket {
  int stream = -1;       // stream index
  int64_t pos = -1;      // offset of the first TS packet of the PES
  bool key = false;
  int64_t pts = -1;      // -1: N/A
  int64_t dts = -1;
  char pictType = '?';   // from -show_frames, joined on the position (video only)
};

// `ffprobe -show_packets` (and `-show_frames` for the picture types) of a file, in file order.
std::vector<ProbePacket> probe_packets(const std::string& path);

struct ProbeStream {
  int index;
  unsigned pid;
  std::string codec;
  std::string type;  // "video" / "audio"
};
std::vector<ProbeStream> probe_streams(const std::string& path, unsigned* pmtPid);

}  // namespace qztest
