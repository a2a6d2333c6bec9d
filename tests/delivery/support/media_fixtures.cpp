/*
 * Runs ffmpeg and ffprobe through the shell and turns their text output into files and records the
 * tests can compare with. Everything passes through run_command, whose exit status decides whether
 * a made file is kept. Files are written under a temporary name holding the process id and then
 * renamed, so a reader finds a whole file or none. The probe functions split comma-separated lines
 * and skip those with too few fields.
 */
#include "media_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace qztest {

// Only standard output is collected; a command that wants its error text in the result adds 2>&1
// itself. `status` becomes -1 when the shell could not be started or did not exit normally.
std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool have_encoder(const std::string& name) {
  std::string list = run_command("ffmpeg -hide_banner -encoders 2>/dev/null");
  // The spaces on both sides make it match a whole name: "libx264" is not found in "libx264rgb".
  return list.find(" " + name + " ") != std::string::npos;
}

std::string make_media(const std::string& dir, const std::string& name, const std::string& args) {
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  struct stat st;
  // An empty file doesn't count as a result and is made again.
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  std::string ext = name.substr(name.rfind('.'));
  // The name comes last so that the temporary path keeps its extension, from which ffmpeg picks
  // the container format.
  std::string tmp = dir + "/tmp-" + std::to_string(getpid()) + "-" + name;
  int status = 0;
  run_command("timeout 300 ffmpeg -v error -nostdin -y " + args + " '" + tmp + "' 2>&1", &status);
  if (status != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return std::string();
  }
  return path;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    // The inner scope closes the stream, and so flushes it, before the rename below.
    std::ofstream f(tmp, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool write_file(const std::string& path, const std::string& text) {
  return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> pad_packets(const std::vector<uint8_t>& ts, unsigned pad) {
  std::vector<uint8_t> out;
  // A partial packet at the end is dropped: 400 bytes give two packets, and the last 24 bytes are
  // left out.
  for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
    out.insert(out.end(), ts.begin() + long(p), ts.begin() + long(p + 188));
    out.insert(out.end(), pad, 0xFF);
  }
  return out;
}

namespace {
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) f.push_back(item);
  // getline yields no item after a final separator, so "a,b," would come out as two fields. The
  // added empty one keeps the field count right.
  if (!line.empty() && line.back() == sep) f.push_back("");
  return f;
}
int64_t num(const std::string& s) {
  if (s.empty() || s == "N/A") return -1;
  return std::strtoll(s.c_str(), nullptr, 10);
}
}  // namespace

std::vector<ProbePacket> probe_packets(const std::string& path) {
  std::vector<ProbePacket> out;
  std::string pk = run_command("ffprobe -v error -show_entries packet=stream_index,pos,flags,pts,dts -of csv=p=0 '" +
                               path + "'");
  std::stringstream ss(pk);
  std::string line;
  while (std::getline(ss, line)) {
    auto f = split(line, ',');
    if (f.size() < 5) continue;
    ProbePacket p;
    // ffprobe prints the fields in its own order, whatever order was asked for: stream index, pts,
    // dts, position, flags.
    p.stream = int(num(f[0]));
    p.pts = num(f[1]);
    p.dts = num(f[2]);
    p.pos = num(f[3]);
    p.key = !f[4].empty() && f[4][0] == 'K';
    out.push_back(p);
  }
  std::string fr = run_command("ffprobe -v error -select_streams v -show_entries frame=pkt_pos,pict_type -of csv=p=0 '" +
                               path + "'");
  // Picture types are known per frame, not per packet, and frames come in display order. The byte
  // position is what joins the two lists.
  std::map<int64_t, char> types;
  std::stringstream fs(fr);
  while (std::getline(fs, line)) {
    auto f = split(line, ',');
    if (f.size() < 2 || f[1].empty()) continue;
    types[num(f[0])] = f[1][0];
  }
  for (auto& p : out) {
    auto it = types.find(p.pos);
    if (it != types.end()) p.pictType = it->second;
  }
  return out;
}

std::vector<ProbeStream> probe_streams(const std::string& path, unsigned* pmtPid) {
  std::vector<ProbeStream> out;
  std::string s = run_command("ffprobe -v error -show_entries stream=index,id,codec_name,codec_type -of csv=p=0 '" +
                              path + "'");
  std::stringstream ss(s);
  std::string line;
  while (std::getline(ss, line)) {
    auto f = split(line, ',');
    if (f.size() < 4) continue;
    ProbeStream st;
    st.index = int(num(f[0]));
    st.codec = f[1];
    st.type = f[2];
    // The id is printed as hexadecimal, so "0x100" gives PID 256.
    st.pid = unsigned(std::strtoul(f[3].c_str(), nullptr, 16));
    bool seen = false;
    // ffprobe can list a transport stream's streams under their program and again on their own;
    // the first entry for an index is kept.
    for (auto& o : out) seen = seen || o.index == st.index;
    if (!seen) out.push_back(st);
  }
  if (pmtPid) {
    std::string p = run_command("ffprobe -v error -show_entries program=pmt_pid -of csv=p=0 '" + path + "'");
    *pmtPid = unsigned(std::strtoul(p.c_str(), nullptr, 10));
  }
  return out;
}

}  // namespace qztest
