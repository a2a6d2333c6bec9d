// Inflate throughput on an index-like text and url_parser parses per second on a 20-key
// start text.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/string_utils.h"
#include "runtime/url_parser.h"
#include "runtime/zlib_utils.h"

namespace {

std::string index_text(int segments) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:1766300\n";
  for (int i = 0; i < segments; ++i) {
    // The token is a different number on each line (1000000007, 2000000014 and so on), which keeps
    // the text from being pure repetition to the compressor. The product is taken in 64 bits
    // because it passes 32 bits from the fifth segment on.
    t += "#EXTINF:10.000,\nseg_" + std::to_string(1766300 + i) + ".ts?tkn=" +
         std::to_string(1000000007ull * static_cast<unsigned>(i + 1)) + "\n";
  }
  return t;
}

void BM_Inflate(benchmark::State& state) {
  ZlibUtils::initZlib();
  std::string text = index_text(static_cast<int>(state.range(0)));
  // zlen goes into compress2 as the room in z and comes out as the bytes written, so from there on
  // it is the compressed length.
  uLongf zlen = compressBound(text.size());
  std::vector<uint8_t> z(zlen);
  compress2(z.data(), &zlen, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
  for (auto _ : state) {
    uint32_t len = 0;
    char* out = ZlibUtils::uncompress(z.data(), static_cast<uint32_t>(zlen), len);
    benchmark::DoNotOptimize(out);
    // The inflated buffer belongs to the caller and goes back through free_ex, so the timing
    // covers that free too.
    free_ex(out);
  }
  // The rate counts inflated bytes, not compressed ones.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["compressed"] = static_cast<double>(zlen);
}

void BM_UrlParser20Keys(benchmark::State& state) {
  const char* text =
      "chan=cctv1hd&stream=live_cctv1_720p&th=tracker.example.net:8000&ph=pm.example.net&pt=2"
      "&soluty=2&port=41000,100&eproxy=1&rqxinfo=0&chname=CCTV-1 HD&uid=1001&mac=00:11:22:33:44:55"
      "&tkn=8f14e45fceea167a5a36dedd4bea2543&tm=1766300000&bt=3600&fsize=734003200&usize=1048576"
      "&vid=987654321&cdn=http://cdn.example.net/live/cctv1/index.m3u8&ver=20814";
  std::vector<char> area(20480);
  for (auto _ : state) {
    // A new parser is built over the same area in each iteration, so the vector's allocation stays
    // out of the timing while the parser's construction is in it.
    url_parser p(area.data(), static_cast<uint32_t>(area.size()));
    benchmark::DoNotOptimize(p.parse(text, '&', '=', 1));
    benchmark::DoNotOptimize(p.attribute("chan"));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_Inflate)->Arg(500)->Arg(5000);
BENCHMARK(BM_UrlParser20Keys);

namespace {

// A 5,000-line playlist tokenised line by line, as the playlist readers do: ns per line.
void BM_PlaylistLines(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 2500; ++i) {
    text += "#EXTINF:10.000,title=\"News, weather\",tvg-id=cctv1\n";
    text += "http://cdn.example.net/live/seg_" + std::to_string(1766300 + i) + ".ts?tkn=ab12\n";
  }
  for (auto _ : state) {
    int lines = 0;
    // The walk ends at the terminating zero, so skip_to_line_end has to return a position beyond
    // the line break for the loop to advance.
    for (const char* p = text.c_str(); *p;) {
      const char* next = StringUtils::skip_to_line_end(p);
      int starts[8], lens[8], count = 0;
      StringUtils::split_string(p, ',', starts, lens, 8, &count, 0, '\n');
      int len = 0;
      StringUtils::get_string_attr(p, static_cast<int>(next - p), &len);
      // Eight characters is the length of "#EXTINF:", so on those lines the number read is 10.000;
      // on an address line the same offset falls inside the host name.
      benchmark::DoNotOptimize(StringUtils::strtodouble(p + 8, nullptr));
      ++lines;
      p = next;
    }
    benchmark::DoNotOptimize(lines);
  }
  // The 5000 is the 2,500 rounds above times two lines each, and has to change with them.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 5000);
}

}  // namespace

BENCHMARK(BM_PlaylistLines);
