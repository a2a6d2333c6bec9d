/*
 * Turns one group of an address notice into what the CDN fetch path takes, and writes the event
 * text that reports it. Address and token are cut to their stated lengths, then the address is
 * checked and the token percent-encoded, so a caller gets either a filled LiveCdnAddr or a refusal
 * reason. live_cdn_apply sets that result on the path in one of two modes. The event text is built
 * from the group itself, not from the checked result, so it escapes its values separately.
 */
#include "live/live_addr_notice.h"

#include <cstring>
#include <vector>

#include <strings.h>

#include "p2p/cdn_fetch_path.h"
#include "p2p/channel_group.h"
#include "runtime/p2p_utils.h"
#include "runtime/string_builder.h"
#include "runtime/string_utils.h"

namespace {

bool printable(unsigned char c) { return c > 0x20 && c < 0x7F; }

// host[:port]: printable, and nothing that starts a path, a query, a fragment or user
// information.
bool plain_authority(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (!printable(c) || std::strchr("/?#@\\", c) != nullptr) return false;
  }
  return p[0] != ':';
}

// "http://" host[:port] "/" path, all printable: the index URL of a combined address.
bool combined_address(const std::string& a) {
  if (a.size() < 8 || strncasecmp(a.c_str(), "http://", 7) != 0) return false;
  for (unsigned char c : a)
    if (!printable(c) || c == '\\') return false;
  const size_t start = 7;
  const size_t end = a.find_first_of("/?#", start);
  if (end == std::string::npos || a[end] != '/') return false;  // no path: no base address
  return plain_authority(a.c_str() + start, end - start);
}

// Stops at the first NUL or after len bytes, so a field without a terminator is not read past its
// end.
std::string bounded_text(const char* p, uint32_t len) { return p ? std::string(p, strnlen(p, len)) : std::string(); }

std::string encoded_token(const std::string& token) {
  // One byte becomes at most three characters and the NUL needs one more: a 4-byte token gets 13
  // bytes.
  std::vector<char> buf(token.size() * 3 + 1);
  const int n = StringUtils::url_encode(token.data(), static_cast<int>(token.size()), buf.data(),
                                        static_cast<int>(buf.size()));
  // A failed encoding gives an empty string, which the caller refuses as kNoToken.
  return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

LiveCdnRefusal live_cdn_addr_from_group(const channel_group& g, LiveCdnAddr& out) {
  out = LiveCdnAddr();
  if (g.cdn == nullptr) return LiveCdnRefusal::kNoCdn;
  const std::string address = bounded_text(g.cdn->server, g.cdn->serverLen);
  const std::string token = encoded_token(bounded_text(g.cdn->token, g.cdn->tokenLen));
  if (token.empty()) return LiveCdnRefusal::kNoToken;
  if (g.cdn->combine == 2 || g.cdn->combine == 3) {
    if (!combined_address(address)) return LiveCdnRefusal::kBadAddress;
    out.fullUrl = true;
    // The address may hold a query of its own: the token joins it.
    out.indexAddr = address + (address.find('?') == std::string::npos ? "?token=" : "&token=") + token;
  } else {
    if (!plain_authority(address.c_str(), address.size())) return LiveCdnRefusal::kBadAddress;
    out.host = address;
    out.tokenQuery = "?token=" + token;
  }
  return LiveCdnRefusal::kNone;
}

bool live_cdn_apply(CCdnFetchPath& path, const LiveCdnAddr& addr) {
  if (addr.fullUrl) {
    if (addr.indexAddr.empty()) return false;
    path.configCdnAddr(addr.indexAddr.c_str());
    path.fullUrlMode = 1;
  } else {
    // The host goes first because the path may refuse it; returning here leaves query, mode and
    // header untouched.
    if (!path.setCdnHost(addr.host.c_str())) return false;
    path.setCdnQuery(addr.tokenQuery.c_str());
    path.fullUrlMode = 0;
  }
  path.setCdnHeader(nullptr);
  return true;
}

void live_notice_value(StringBuilder& out, const char* value) {
  static const char kHex[] = "0123456789ABCDEF";
  if (value == nullptr) return;
  // run marks the start of the text not yet copied. "a&b" appends "a", then "%26" from the two
  // halves of 0x26, and the tail "b" after the loop. Bytes from 0x80 up pass unchanged.
  const char* run = value;
  for (const char* p = value; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7F && c != '&' && c != '=' && c != '%') continue;
    out.append(run, static_cast<int32_t>(p - run));
    const char esc[4] = {'%', kHex[c >> 4], kHex[c & 15], '\0'};
    out << esc;
    run = p + 1;
  }
  out << run;
}

std::string live_addr_notice_text(const channel_group& g, const char* chid) {
  StringBuilder text;
  text << "chid=";
  live_notice_value(text, chid ? chid : "");
  text << "&cgid=" << g.value << "&type=" << (g.type == 2 ? "cdn" : "qel") << "&desc=";
  live_notice_value(text, g.info && g.info->desc ? g.info->desc : "");
  text << "&addr=";
  if (g.type == 2) {
    // The temporary string lives until the call ends, so the pointer passed stays valid.
    live_notice_value(text, g.cdn ? bounded_text(g.cdn->server, g.cdn->serverLen).c_str() : "");
    text << "&token=";
    live_notice_value(text, g.cdn ? bounded_text(g.cdn->token, g.cdn->tokenLen).c_str() : "");
  } else {
    bool first = true;
    Qz_List<channel_addr_chunk>& chunks = const_cast<Qz_List<channel_addr_chunk>&>(g.chunks);
    for (channel_addr_chunk* c = chunks.front(); c; c = chunks.next(c)) {
      if (c->count == 0) continue;
      if (!first) text << ",";
      // At most five addresses of each chunk are written: chunks of 7 and 2 give five hosts, a
      // comma, then two.
      text << P2PUtils::addrsToHosts_unSafe(c->addrs, c->count > 5 ? 5 : c->count, true);
      first = false;
    }
  }
  return std::string(text.c_str(), static_cast<size_t>(text.length()));
}
