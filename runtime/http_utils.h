// HTTP head helpers shared by the thin HTTP client and the local HTTP server: the status,
// header-name and content-type tables, and scanners that locate the parts of raw received
// bytes without copying them. Results are offsets and lengths into the caller's buffer.
#pragma once

#include <cstdint>

// One recognised header (from parseHttpHeads) or a request line (from searchHttpRequestHead).
struct HeadItem {
  uint16_t offset;        // header: line start; request line: HTTP version
  uint8_t type;           // header: type code; request line: method (1 GET, 2 POST/DELETE, 4 PUT)
  uint8_t name_len;       // header: name length; request line: version length
  uint16_t value_offset;  // header: value start; request line: path start
  uint16_t value_len;     // header: bytes up to the CR; request line: path length
};

// Offsets into a URL text (see scanUrlOffsets).
struct URL_OFFSET {
  uint16_t scheme;    // after leading blanks
  uint16_t host;      // after "://", or the scheme start without a scheme
  uint16_t port;      // the character after ':', 0 when there is no port
  uint16_t path;      // the character that ends host[:port]
  uint16_t file;      // one past the path's last '/'
  uint16_t query;     // the character after '?', 0 when none
  uint16_t fragment;  // the character after '#', 0 when none
};

// Header type codes of the header table.
enum : uint8_t {
  kHttpHeadConnection = 2,
  kHttpHeadDate = 3,
  kHttpHeadUserAgent = 50,
  kHttpHeadAccept = 52,
  kHttpHeadAcceptLanguage = 53,
  kHttpHeadAcceptEncoding = 54,
  kHttpHeadHost = 55,
  kHttpHeadRange = 56,
  kHttpHeadServer = 150,
  kHttpHeadContentType = 153,
  kHttpHeadContentLength = 154,
  kHttpHeadContentRange = 155,
  kHttpHeadContentEncoding = 156,
  kHttpHeadLastModified = 157,
  kHttpHeadTransferEncoding = 158,
  kHttpHeadAcceptRanges = 159,
  kHttpHeadRedirect = 160,
  kHttpHeadRedirectMatch = 161,
  kHttpHeadLocation = 162,
};

class CHttpUtils {
 public:
  CHttpUtils() = delete;

  // Longest name the hash accepts; a longer one never matches.
  static constexpr uint32_t kMaxHashedName = 64;
  // Code given by extNameTocontentType for an unknown extension.
  static constexpr uint16_t kUnknownExtension = 255;

  // One-time check of the tables; later calls return at once. Safe from several threads.
  static void initializeHttpUtils();

  // x33 hash of at most `len` characters (0 means 255), stopping at NUL and, with
  // `lettersOnly`, at anything but an ASCII letter or '-'. Letter case is folded, so a name
  // and its lower-case form hash alike. `len` receives the characters hashed and `end`
  // where hashing stopped; a name of 65 or more characters gives hash 0 and length 0.
  static uint32_t headHashV(const char* text, uint32_t& len, const char*& end, bool lettersOnly);

  // Header type code of a name (any letter case), 0 when not in the table. `len` 0 means up
  // to the first blank, ':' or NUL.
  static uint8_t headStrToType(const char* name, uint32_t len);

  // Content type of an extension with its dot (".ts"); `code` receives the extension code,
  // or kUnknownExtension with the result "*/*".
  static const char* extNameTocontentType(const char* ext, uint16_t& code);

  // Reason phrase of a status code; a generic one by hundred for codes not in the table.
  static const char* httpd_ReasonFromCode(uint32_t code);

  // Offset of the "HTTP/" status line in `data` (`len` bytes); `status` receives the code
  // and `after`, when given, the position past the line's CRLF. On failure the result is
  // `len`, status 0 and after null.
  static uint32_t searchHttpResponseHead(const char* data, uint32_t len, uint16_t& status, const char** after);

  // Length of the request line including its CRLF, 0 when `text` does not start with one.
  static uint32_t searchHttpRequestHead(const char* text, uint32_t len, HeadItem& item);

  // Scans the header block at `text` (`len` bytes). Returns the block's length including
  // its empty line, 0 when the block is incomplete, malformed or `count` (in: capacity of
  // `items`, out: items filled) runs out. `end` receives the position after the empty line,
  // or the start of the first line not fully scanned.
  static uint32_t parseHttpHeads(const char* text, uint32_t len, HeadItem* items, uint32_t& count,
                                 const char*& end);

  // Bytes of consecutive CRLF pairs at the start of `text`; `pairs`, when given, their number.
  static uint32_t scanEmptyLine(const char* text, uint32_t len, uint32_t* pairs);

  // Fills `off` for the URL and returns its length (up to NUL, CR or LF); 0 when a scheme's
  // ':' is not followed by "//" or the URL is too long for 16-bit offsets.
  static uint32_t scanUrlOffsets(const char* url, URL_OFFSET& off);

  // Bytes up to and including the first CRLF within `n` bytes; n + 1 when there is none
  // before n bytes or a NUL.
  static uint32_t searchNextLine(const char* text, uint32_t n);

  // The first line of the `len` bytes at `text` that starts with `name` (any letter case),
  // or null once a line shorter than 3 bytes (the empty line) or the end is reached.
  static const char* searchHeadParam(const char* text, uint32_t len, const char* name);

  // Walks a head: `contentLength` gets the Content-Length value, kContentLengthChunked for
  // chunked coding (which wins) or kContentLengthNone; `close` 1 for "Connection: close".
  // Returns the head's length including its empty line (also in `headLen`), or 0 when the
  // data ends first (`headLen` then holds the bytes walked).
  static uint32_t searchContentOffset(const char* text, uint32_t len, uint32_t& contentLength, uint8_t& close,
                                      uint32_t& headLen);
  static constexpr uint32_t kContentLengthNone = 0xFFFFFFFFu;
  static constexpr uint32_t kContentLengthChunked = 0xFFFFFFFEu;

  // Walks the complete chunks at `data` up to and including the zero-size one, adding their
  // sizes to `total`. `state`: -1 for a malformed size line or chunk end, 1 when the data
  // ends inside the first size line, else the size of the last chunk walked. Returns the
  // bytes of the chunks walked.
  static uint32_t scanChunckedLinks(const char* data, uint32_t len, uint32_t& total, int32_t& state);
};
