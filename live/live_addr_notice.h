// The pieces of a live channel's address notice that the live transfer part applies: a
// CDN group checked and turned into the CDN fetch path's address and token query, and the
// text of event 4102 that tells the host which notice was applied.
//
// Outside text is held to a plain form before it is used: a combined CDN address must be
// an http URL of printable characters naming a host and a path, a plain one a host[:port];
// the token is percent-encoded into the query; the values of the 4102 text have their "&",
// "=", "%" and control characters percent-encoded, so no value can add a key.
#pragma once

#include <cstdint>
#include <string>

struct channel_group;
class CCdnFetchPath;
class StringBuilder;

// A CDN group as the fetch path takes it.
struct LiveCdnAddr {
  bool fullUrl = false;    // combine 2 or 3: the address is the index URL
  std::string indexAddr;   // full URL: the address, then the token query ("?" or "&")
  std::string host;        // host mode: the CDN's host[:port]
  std::string tokenQuery;  // host mode: "?token=" and the encoded token
};

// Why a CDN group was refused (for the log line); kNone when it was taken.
enum class LiveCdnRefusal { kNone, kNoCdn, kNoToken, kBadAddress };

// Checks the CDN record of `g` (type 2) and fills `out`; the refusal reason otherwise.
LiveCdnRefusal live_cdn_addr_from_group(const channel_group& g, LiveCdnAddr& out);
// Sets the fetch path's address, query and header from a checked group: full-URL mode
// with the index URL, or host mode with the host and the token query; the header is
// cleared. False (and nothing changed) when the path refuses the address.
bool live_cdn_apply(CCdnFetchPath& path, const LiveCdnAddr& addr);

// A value for a "key=value&..." text: "&", "=", "%" and control characters as "%XX".
void live_notice_value(StringBuilder& out, const char* value);
// The text of event 4102 for an applied notice of `g` on the channel with url channel id
// `chid` (null: empty): "chid=..&cgid=..&type=qel&desc=..&addr=host:port,host:port" for
// server peers, "chid=..&cgid=..&type=cdn&desc=..&addr=..&token=.." for a CDN.
std::string live_addr_notice_text(const channel_group& g, const char* chid);
