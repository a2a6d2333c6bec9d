/*
 * Supplies the live sharing tests with one generated media segment, the index text that lists it,
 * and a formatter for host-order addresses.
 */
#include "tests/live/support/live_test_segment.h"

#include <arpa/inet.h>

#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/file_bytes.h"

namespace qztest {

const char kLiveTestIndex[] =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n#X-EXTRA:ts=1000,sid=5\n"
    "#EXTINF:3.000,\nname_7.ts\n";

const std::vector<uint8_t>& live_test_segment() {
  // Built on the first call and kept for the process, so an empty result from a failed build is
  // not retried.
  static const std::vector<uint8_t> bytes = [] {
    const std::string dir = std::string(QZ_BINARY_DIR) + "/test-media";
    const std::string codec = have_encoder("libx264") ? "libx264 -preset veryfast" : "mpeg2video";
    std::string path = make_media(dir, "live-exchange-segment.ts",
                                  "-f lavfi -i testsrc2=size=960x540:rate=25 -f lavfi -i sine=f=440:r=48000 "
                                  "-t 3 -c:v " +
                                      codec + " -b:v 2500k -g 25 -c:a aac -b:a 64k -f mpegts");
    return path.empty() ? std::vector<uint8_t>() : read_file(path);
  }();
  return bytes;
}

std::string ip_text(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  return inet_ntoa(a);
}

}  // namespace qztest
