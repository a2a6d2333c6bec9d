// The CDN address, segment names and redirect targets as hostile text: whatever the input,
// a URL the path builds holds no blank or control character and names the configured
// host, and a followed redirect never moves the address to another host.
// Input: address, segment name and redirect target separated by NUL bytes; the first byte
// picks full-URL (odd) or host mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/cdn_fetch_path.h"

namespace {

// host[:port] of an "http://" URL as typed, lower-cased; empty for anything else.
std::string host_of(const std::string& url) {
  if (url.size() < 7) return std::string();
  std::string scheme = url.substr(0, 7);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http://") return std::string();
  std::string host = url.substr(7, url.find_first_of("/?#", 7) - 7);
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return host;
}

// "host:port" with the port as a number (80 when none), to compare one host written two ways.
std::string same_host(const std::string& host) {
  const size_t colon = host.find(':');
  if (colon == std::string::npos) return host + ":80";
  return host.substr(0, colon) + ":" + std::to_string(std::strtoul(host.c_str() + colon + 1, nullptr, 10));
}

void check_plain(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setenv("QZ_LOG_QUIET", "1", 0);
  if (size == 0) return 0;
  const bool fullUrl = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t a = text.find('\0');
  const std::string addr = text.substr(0, a);
  const size_t b = a == std::string::npos ? a : text.find('\0', a + 1);
  const std::string uri = a == std::string::npos ? std::string() : text.substr(a + 1, b - a - 1);
  const std::string location = b == std::string::npos ? std::string() : text.substr(b + 1);

  CCdnFetchPath path;
  std::string host;
  if (fullUrl) {
    path.configCdnAddr(addr.c_str());
    path.fullUrlMode = 1;
    host = path.cdnAddr ? host_of(path.cdnAddr) : std::string();
  } else {
    if (!path.setCdnHost(addr.c_str())) return 0;
    host = addr;
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }

  std::string url;
  if (path.buildBlockUrl(uri.c_str(), url)) {
    check_plain(url);
    if (host_of(url) != host) std::abort();
  }
  if (path.buildIndexUrl(url)) {
    check_plain(url);
    if (host_of(url) != host) std::abort();
  }

  // An index answered with a redirect to `location`.
  const std::string before = path.cdnAddr ? path.cdnAddr : "";
  unsigned char* body = nullptr;
  path.procIndexFromCdn(body, 0, 301, 1, 1, location.c_str());
  const std::string after = path.cdnAddr ? path.cdnAddr : "";
  if (after != before) {
    check_plain(after);
    if (same_host(host_of(after)) != same_host(host) || path.fullUrlMode != 1) std::abort();
  }
  return 0;
}
