/*
 * Table-driven checks of the HTTP text helpers: header-name hashing and lookup, content types and
 * reason texts, start lines, header blocks, line scanning, URL splitting and chunked bodies. The
 * parsers copy no text: they report offsets, lengths or pointers into the caller's buffer, which
 * the tests turn back into positions or substrings. Many lengths and counts are passed by
 * reference and serve as both input and result, so they are set again before each call. How
 * failure is signalled differs by helper: 0, null, the data's length or a negative state.
 */
#include "runtime/http_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Expected hashes computed with Python: h = (h * 33 + ord(c.lower())) & 0xffffffff.
TEST(HttpUtilsHash, FoldsCaseAndStopsWhereItShould) {
  // A len_in of 0 scans up to the stop character, while another value caps the scan, so "Hostname"
  // with 4 hashes as "Host". With letters_only the hyphen still counts but the colon stops. For
  // "host" the hash runs 104, 3543, 117034, 3862238.
  struct Case {
    const char* text;
    uint32_t len_in;
    bool letters_only;
    uint32_t hash;
    uint32_t len_out;
  } cases[] = {
      {"Host", 0, true, 3862238u, 4},
      {"host", 0, true, 3862238u, 4},
      {"HOST: x", 0, true, 3862238u, 4},
      {"Content-Length: 12", 0, true, 157516714u, 14},
      {".m3u8", 0, false, 58528955u, 5},
      {"Hostname", 4, true, 3862238u, 4},
      {"", 0, true, 0u, 0},
  };
  for (const Case& c : cases) {
    uint32_t len = c.len_in;
    const char* end = nullptr;
    EXPECT_EQ(CHttpUtils::headHashV(c.text, len, end, c.letters_only), c.hash) << c.text;
    EXPECT_EQ(len, c.len_out) << c.text;
    EXPECT_EQ(end, c.text + c.len_out) << c.text;
  }
  // Names of up to 64 characters are hashed; at 65 both hash and length come back 0, just as for
  // empty text.
  const std::string a64(64, 'a'), a65(65, 'a');
  uint32_t len = 0;
  const char* end = nullptr;
  EXPECT_EQ(CHttpUtils::headHashV(a64.c_str(), len, end, true), 1627558976u);
  EXPECT_EQ(len, 64u);
  // Without this reset the 64 left by the previous call would act as a cap and the overlong name
  // would be accepted.
  len = 0;
  EXPECT_EQ(CHttpUtils::headHashV(a65.c_str(), len, end, true), 0u);
  EXPECT_EQ(len, 0u);
}

TEST(HttpUtilsTables, HeaderTypesAnyCase) {
  CHttpUtils::initializeHttpUtils();
  // A repeated initialization must leave the lookup tables intact for the cases below.
  CHttpUtils::initializeHttpUtils();
  // Type 0 means unknown. The whole name has to match, so "Accept-" and "Hostx" find nothing, and
  // a leading space isn't skipped. The length 12 cuts the last text to "Content-Type".
  struct Case {
    const char* name;
    uint32_t len;
    uint8_t type;
  } cases[] = {
      {"Accept-Encoding", 0, 54},
      {"Host: example.com", 0, 55},
      {"host", 0, 55},
      {"CONTENT-LENGTH", 0, 154},
      {"transfer-encoding", 0, 158},
      {"Connection", 0, 2},
      {"Location", 0, 162},
      {"RedirectMatch", 0, 161},
      {"Redirect", 0, 160},
      {"Accept", 0, 52},
      {"Accept-", 0, 0},
      {"Hostx", 0, 0},
      {"X-Custom", 0, 0},
      {"", 0, 0},
      {": x", 0, 0},
      {" Host", 0, 0},
      {"Content-Type; x", 12, 153},
  };
  for (const Case& c : cases) EXPECT_EQ(CHttpUtils::headStrToType(c.name, c.len), c.type) << c.name;
}

TEST(HttpUtilsTables, ContentTypesAndReasons) {
  struct Ext {
    const char* ext;
    uint16_t code;
    const char* type;
  } exts[] = {
      {".ts", 1, "video/mp2t"},       {".m3u8", 2, "audio/x-mpegurl"},       {".m4s", 3, "application/octet-stream"},
      {".mpd", 4, "application/dash+xml"}, {".mp4", 5, "video/mp4"},      {".rpp", 6, "application/octet-stream"},
      {".txt", 30, "text/plain"},     {".jpeg", 60, "image/jpeg"},          {".png", 255, "*/*"},
      {"", 255, "*/*"},               {".m3u8x", 255, "*/*"},
  };
  for (const Ext& e : exts) {
    uint16_t code = 0;
    EXPECT_STREQ(CHttpUtils::extNameTocontentType(e.ext, code), e.type) << e.ext;
    EXPECT_EQ(code, e.code) << e.ext;
  }
  // Codes outside the usual range still get a text: 0 reads like 100, and 901 like 599.
  struct Reason {
    uint32_t code;
    const char* reason;
  } reasons[] = {
      {200, "OK"},           {206, "Partial content"}, {404, "Not found"},    {302, "Found"},
      {599, "Server error"}, {100, "Continue"},        {551, "Option not supported"},
      {455, "Method not valid in this State"},         {499, "Client error"}, {0, "Continue"},
      {901, "Server error"},
  };
  for (const Reason& r : reasons) EXPECT_STREQ(CHttpUtils::httpd_ReasonFromCode(r.code), r.reason) << r.code;
}

TEST(HttpUtilsStatusLine, Table) {
  // The result is where "HTTP/" starts, 5 behind "junk!", and after points past the line end. A
  // line fails without its CRLF or without a nonzero three-digit code, and a malformed first
  // "HTTP/" isn't followed by a search for a second one. For empty data the failure value is 0 as
  // well, so only the null after tells it from a match at the start.
  struct Case {
    const char* data;
    uint32_t result;  // ~0u: the data's length (failure)
    uint16_t status;
    int after;  // offset of `after`, -1 for null
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nX: y\r\n", 0, 206, 30},
      {"junk!HTTP/1.1 200 OK\r\n", 5, 200, 22},
      {"HTTP/1.0 404 Not Found\r\n", 0, 404, 24},
      {"HTTP/1.1 200\r\n\r\n", 0, 200, 14},
      {"HTTP/1.1 200 OK", ~0u, 0, -1},
      {"HTTP/1.1 200 OK\r", ~0u, 0, -1},
      {"HTTP/1.1  301 Moved\r\n", 0, 301, 21},
      {"HTTP/1.1 20 OK\r\n", ~0u, 0, -1},
      {"HTTP/1.1 2000 OK\r\n", ~0u, 0, -1},
      {"HTTP/1.1 abc OK\r\n", ~0u, 0, -1},
      {"HTTP/ 200 OK\r\n", ~0u, 0, -1},
      {"HTTP/1.1200 OK\r\n", ~0u, 0, -1},
      {"HTTP/1.1 000 OK\r\n", ~0u, 0, -1},
      {"HTTP/1.1 200 OK\nX\r\n", ~0u, 0, -1},
      {"HTTP/x HTTP/1.1 200 OK\r\n", ~0u, 0, -1},
      {"HTTP/", ~0u, 0, -1},
      {"", ~0u, 0, -1},
  };
  for (const Case& c : cases) {
    const uint32_t len = static_cast<uint32_t>(std::strlen(c.data));
    // Both outputs start with values no row expects on failure, which proves that a failed search
    // resets them to 0 and null.
    uint16_t status = 77;
    const char* after = c.data;
    const uint32_t r = CHttpUtils::searchHttpResponseHead(c.data, len, status, &after);
    EXPECT_EQ(r, c.result == ~0u ? len : c.result) << c.data;
    EXPECT_EQ(status, c.status) << c.data;
    const char* want = c.after < 0 ? nullptr : c.data + c.after;
    EXPECT_EQ(after, want) << c.data;
  }
}

TEST(HttpUtilsRequestLine, Table) {
  // The result counts the bytes consumed including CRLF, or is 0 for a refused line. Methods are
  // case-sensitive, the path must begin with a slash, and POST and DELETE share method code 2.
  struct Case {
    const char* text;
    uint32_t result;
    uint8_t method;
    uint16_t path_at, path_len, version_at;
    uint8_t version_len;
  } cases[] = {
      {"GET /1/a.ts HTTP/1.1\r\nHost: x\r\n", 22, 1, 4, 7, 12, 8},
      {"PUT /x HTTP/1.0\r\n", 17, 4, 4, 2, 7, 8},
      {"POST /p?q=1 HTTP/1.1\r\n", 22, 2, 5, 6, 12, 8},
      {"DELETE /d HTTP/1.1\r\n", 20, 2, 7, 2, 10, 8},
      {"GET a.ts HTTP/1.1\r\n", 0, 0, 0, 0, 0, 0},
      {"HEAD / HTTP/1.1\r\n", 0, 0, 0, 0, 0, 0},
      {"GET / FTP/1.1\r\n", 0, 0, 0, 0, 0, 0},
      {"GET /\r\n", 0, 0, 0, 0, 0, 0},
      {"GET / HTTP/1.1\r", 0, 0, 0, 0, 0, 0},
      {"GET / HTTP/1.1", 0, 0, 0, 0, 0, 0},
      {"GET / HTTP/1.1 a b c\r\n", 0, 0, 0, 0, 0, 0},
      {"GET /a\nb HTTP/1.1\r\n", 0, 0, 0, 0, 0, 0},
      {"get / HTTP/1.1\r\n", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    HeadItem item;
    const uint32_t r = CHttpUtils::searchHttpRequestHead(c.text, static_cast<uint32_t>(std::strlen(c.text)), item);
    EXPECT_EQ(r, c.result) << c.text;
    if (r == 0) continue;
    EXPECT_EQ(item.type, c.method) << c.text;
    EXPECT_EQ(item.value_offset, c.path_at) << c.text;
    EXPECT_EQ(item.value_len, c.path_len) << c.text;
    // The item's name fields hold the version here, and its value fields the path: in "GET /1/a.ts
    // HTTP/1.1" the path is 7 bytes at 4 and the version 8 bytes at 12.
    EXPECT_EQ(item.offset, c.version_at) << c.text;
    EXPECT_EQ(item.name_len, c.version_len) << c.text;
  }
}

struct Head {
  uint8_t type;
  std::string name, value;
};

TEST(HttpUtilsHeaderBlock, FillsItemsForKnownNames) {
  const std::string block =
      "Content-Length: 12\r\n"
      "X-Unknown: yes\r\n"
      "location:  http://h/x \r\n"
      "\r\n"
      "BODY";
  HeadItem items[8];
  uint32_t count = 8;
  const char* end = nullptr;
  // count goes in as the array's capacity and comes out as the items filled. The unknown header is
  // passed over without taking a slot, and the result ends after the blank line, leaving the four
  // bytes of BODY.
  const uint32_t r = CHttpUtils::parseHttpHeads(block.data(), static_cast<uint32_t>(block.size()), items, count, end);
  ASSERT_EQ(r, block.size() - 4);
  EXPECT_EQ(end, block.data() + r);
  ASSERT_EQ(count, 2u);
  std::vector<Head> got;
  for (uint32_t i = 0; i < count; ++i)
    got.push_back({items[i].type, block.substr(items[i].offset, items[i].name_len),
                   block.substr(items[i].value_offset, items[i].value_len)});
  EXPECT_EQ(got[0].type, 154);
  EXPECT_EQ(got[0].name, "Content-Length");
  EXPECT_EQ(got[0].value, "12");
  EXPECT_EQ(got[1].type, 162);
  EXPECT_EQ(got[1].name, "location");
  // Spaces before a value are dropped, but the one after it stays, so a user of the value has to
  // trim it.
  EXPECT_EQ(got[1].value, "http://h/x ");

  // Two slots for two known headers already fail, so the array needs one slot more than the
  // headers it is to hold.
  count = 2;  // the capacity is reached
  EXPECT_EQ(CHttpUtils::parseHttpHeads(block.data(), static_cast<uint32_t>(block.size()), items, count, end), 0u);
}

TEST(HttpUtilsHeaderBlock, IncompleteOrMalformed) {
  // A missing blank line, a bare newline, a zero byte or a name starting with a digit rejects the
  // whole block. A space before the colon only makes the name unknown: all 22 bytes are consumed
  // with no item. An empty value still fills one. The explicit length 13 keeps the zero byte in
  // its string.
  struct Case {
    std::string block;
    uint32_t result;
    uint32_t count;
  } cases[] = {
      {"\r\n", 2, 0},
      {"Host: a\r\n\r\n", 11, 1},
      {"Host:\r\n\r\n", 9, 1},
      {"Host: a\r\n", 0, 0},
      {"Host: a\r\n\r", 0, 0},
      {"Host: a", 0, 0},
      {"Host: a\nDate: b\r\n\r\n", 0, 0},
      {std::string("Host: a\0b\r\n\r\n", 13), 0, 0},
      {"1x: a\r\n\r\n", 0, 0},
      {"Content-Length : 5\r\n\r\n", 22, 0},
      {"  Host: a\r\n\r\n", 13, 1},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    HeadItem items[4];
    uint32_t count = 4;
    const char* end = nullptr;
    EXPECT_EQ(CHttpUtils::parseHttpHeads(c.block.data(), static_cast<uint32_t>(c.block.size()), items, count, end),
              c.result)
        << c.block;
    if (c.result) {
      EXPECT_EQ(count, c.count) << c.block;
    }
  }
}

TEST(HttpUtilsLines, EmptyLinesAndNextLine) {
  uint32_t pairs = 9;
  EXPECT_EQ(CHttpUtils::scanEmptyLine("\r\n\r\nX", 5, &pairs), 4u);
  EXPECT_EQ(pairs, 2u);
  // A lone CR after a full pair isn't counted, so the result stays at 2.
  EXPECT_EQ(CHttpUtils::scanEmptyLine("\r\n\r", 3, &pairs), 2u);
  EXPECT_EQ(pairs, 1u);
  EXPECT_EQ(CHttpUtils::scanEmptyLine("\r\n\r\n", 3, nullptr), 2u);
  EXPECT_EQ(CHttpUtils::scanEmptyLine("x\r\n", 3, &pairs), 0u);
  EXPECT_EQ(pairs, 0u);

  EXPECT_EQ(CHttpUtils::searchNextLine("ab\r\ncd", 6), 4u);
  // With no line end inside the given length the result is length plus one, so a value above the
  // length means there is no next line. A zero byte also ends the search.
  EXPECT_EQ(CHttpUtils::searchNextLine("ab\r", 3), 4u);
  EXPECT_EQ(CHttpUtils::searchNextLine("ab\r\n", 3), 4u);
  EXPECT_EQ(CHttpUtils::searchNextLine("a\0\r\n", 4), 5u);
}

TEST(HttpUtilsUrl, Offsets) {
  struct Case {
    const char* url;
    uint32_t result;
    URL_OFFSET off;
  } cases[] = {
      // scheme host port path file query fragment
      {"http://H:8080/d/f.ts?x=1", 24, {0, 7, 9, 13, 16, 21, 0}},
      {"  http://h/a#frag", 17, {2, 9, 0, 10, 11, 0, 13}},
      {"HTTP://host", 11, {0, 7, 0, 11, 12, 0, 0}},
      {"http://h/a/b?k=v#f\r\nX", 18, {0, 7, 0, 8, 11, 13, 17}},
      {"example.com/x.ts", 16, {0, 0, 0, 11, 12, 0, 0}},
      {"http:/h/x", 0, {}},
      {"http:h", 0, {}},
      {"http://h?x=1", 12, {0, 7, 0, 8, 9, 9, 0}},
  };
  for (const Case& c : cases) {
    URL_OFFSET o;
    const uint32_t r = CHttpUtils::scanUrlOffsets(c.url, o);
    EXPECT_EQ(r, c.result) << c.url;
    if (!r) continue;
    EXPECT_EQ(o.scheme, c.off.scheme) << c.url;
    EXPECT_EQ(o.host, c.off.host) << c.url;
    EXPECT_EQ(o.port, c.off.port) << c.url;
    EXPECT_EQ(o.path, c.off.path) << c.url;
    EXPECT_EQ(o.file, c.off.file) << c.url;
    EXPECT_EQ(o.query, c.off.query) << c.url;
    EXPECT_EQ(o.fragment, c.off.fragment) << c.url;
  }
  const std::string huge = "http://h/" + std::string(70000, 'a');
  URL_OFFSET o;
  EXPECT_EQ(CHttpUtils::scanUrlOffsets(huge.c_str(), o), 0u);
}

TEST(HttpUtilsUncalled, HeadParamContentOffsetAndChunks) {
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-length: 42\r\nConnection: close\r\n\r\nbody";
  // The pointer marks the start of the header's line, not its value; 17 is the length of the
  // status line.
  EXPECT_EQ(CHttpUtils::searchHeadParam(head.data(), static_cast<uint32_t>(head.size()), "Content-Length"),
            head.data() + 17);
  EXPECT_EQ(CHttpUtils::searchHeadParam(head.data(), static_cast<uint32_t>(head.size()), "Location"), nullptr);

  // Chunked encoding overrides a content length in either order, and a length too big for 32 bits
  // counts as none. The last head is unfinished: the result is 0, yet length 5 and the 19 bytes of
  // its complete line are still reported.
  struct Offset {
    std::string text;
    uint32_t result, length;
    uint8_t close;
    uint32_t head_len;
  } offsets[] = {
      {head, 58, 42, 1, 58},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 49, CHttpUtils::kContentLengthChunked, 0, 49},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 49, CHttpUtils::kContentLengthChunked, 0, 49},
      {"Content-Length: 99999999999\r\n\r\n", 31, CHttpUtils::kContentLengthNone, 0, 31},
      {"Content-Length: 5\r\nServer: x", 0, 5, 0, 19},
  };
  for (const Offset& o : offsets) {
    uint32_t length = 0, head_len = 0;
    uint8_t close = 0;
    EXPECT_EQ(CHttpUtils::searchContentOffset(o.text.data(), static_cast<uint32_t>(o.text.size()), length, close,
                                              head_len),
              o.result)
        << o.text;
    EXPECT_EQ(length, o.length) << o.text;
    EXPECT_EQ(close, o.close) << o.text;
    EXPECT_EQ(head_len, o.head_len) << o.text;
  }

  // The result covers complete chunks only and total their payload. In "3 abc 2 d" the first chunk
  // takes 1 + 2 + 3 + 2 = 8 bytes, so the cut second one leaves 8 and 3. State 0 means the end
  // chunk was seen, -1 malformed input, and 1, 2 and 3 a stop in a size, between chunks or in a
  // payload. Extensions and sizes beyond 32 bits are malformed, but chunks already passed stay
  // counted.
  struct Chunks {
    std::string data;
    uint32_t result, total;
    int32_t state;
  } chunks[] = {
      {"5\r\nhello\r\n0\r\n\r\n", 15, 5, 0},
      {"3\r\nabc\r\n2\r\nde\r\n", 15, 5, 2},
      {"3\r\nabc\r\n2\r\nd", 8, 3, 3},
      {"3\r\nabc\r\n2;x\r\n", 8, 3, -1},
      {"3\r\nabcX\r\n", 0, 0, -1},
      {"1f", 0, 0, 1},
      {"100000000\r\n", 0, 0, -1},
  };
  for (const Chunks& c : chunks) {
    uint32_t total = 0;
    int32_t state = 9;
    EXPECT_EQ(CHttpUtils::scanChunckedLinks(c.data.data(), static_cast<uint32_t>(c.data.size()), total, state),
              c.result)
        << c.data;
    EXPECT_EQ(total, c.total) << c.data;
    EXPECT_EQ(state, c.state) << c.data;
  }
}

}  // namespace
