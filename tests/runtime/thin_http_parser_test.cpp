// The thin client's response parser, fed byte streams whole, split at every offset and
// byte by byte, the way the read step hands them over (unused bytes kept in front of the
// next ones).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/thin_http_client.h"

namespace {

// Drives the response parser through its static entry points, with no socket and no client thread,
// and checks the callbacks, the body and the final task fields. The stream tests share one table
// of cases: run() feeds a row's bytes to a fresh task in the pieces asked for, a Recorder collects
// the callbacks, and check() compares the resulting Outcome with the row. Because adjacent body
// callbacks merge into one event, a row's expected list holds for every way of cutting its stream.
// The last three tests call the parser directly for details an Outcome doesn't carry.
struct Recorder : httpRecieve {
  std::vector<std::string> events;  // consecutive body pieces merged into one "body" event
  std::string body;
  // Once false it stays false, so a single check after the run covers every piece.
  bool offsets_ok = true;
  uint32_t next_offset = 0;
  uint32_t last_total = 0;

  int onFinished(uint32_t, uint16_t status, void*) override {
    events.push_back("finished:" + std::to_string(status));
    return 0;
  }
  // Checks that the pieces join without gap or overlap. With a total of 5, "he" at offset 0 moves
  // next_offset to 2, and "llo" at offset 2 moves it to 5.
  int onRecieve(uint32_t, const char* data, uint32_t offset, uint32_t len, uint32_t total, void*) override {
    if (events.empty() || events.back() != "body") {
      events.push_back("body");
      next_offset = offset;
    }
    // A new chunk restarts its offsets at 0 with its own total.
    if (offset == 0 && total != kHttpTotalUnknown) next_offset = 0;
    if (offset != next_offset) offsets_ok = false;
    // The end of a piece may reach the total but not pass it: offset 2 with 3 bytes fits a total
    // of 5, with 4 bytes it doesn't.
    if (total != kHttpTotalUnknown && offset + len > total) offsets_ok = false;
    next_offset = offset + len;
    last_total = total;
    body.append(data, len);
    return static_cast<int>(len);
  }
  int onSended(uint32_t, const void*, void*) override { return 0; }
  void onReciverReleased() override {}
  int onRedirect(uint32_t, void*, const char* location) override {
    events.push_back(std::string("redirect:") + location);
    return 0;
  }
};

// Holds copies, because the recorder and the task are locals of run() and end with it.
struct Outcome {
  std::vector<std::string> events;
  std::string body;
  bool offsets_ok;
  uint16_t status;
  uint8_t state;
  // Taken from the connection's state, not from the task's, so it is independent of `state` above.
  bool failed;
  bool reusable;
};

// Feeds `stream` in pieces of the given sizes (the rest in one piece); with `close`, the
// server closes the connection after the last byte.
Outcome run(const std::string& stream, const std::vector<size_t>& pieces, bool close) {
  // The task is put by hand into the receiving state on a ready connection, with a response head
  // expected, so parsing can start without any connect or send.
  Recorder rec;
  clientTask task;
  task.receiver = &rec;
  task.state = kTaskReceiving;
  task.conn_state = kConnReady;
  task.head_expected = 1;
  std::string carry;
  size_t at = 0;
  size_t piece = 0;
  // Stops once the task leaves the receiving state or the connection fails, so bytes after the end
  // of a response are only seen when they share a piece with its last byte.
  while (at < stream.size() && task.state == kTaskReceiving && task.conn_state != kConnFailed) {
    // The piece is capped at what is left of the stream. An empty list therefore means one piece,
    // and {cut} means two.
    const size_t n = piece < pieces.size() ? std::min(pieces[piece], stream.size() - at) : stream.size() - at;
    ++piece;
    // If the parser used nothing of a lone "1", the next call gets "1A\r\n" in one buffer and not
    // "A\r\n".
    std::vector<char> buf(carry.begin(), carry.end());
    buf.insert(buf.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
    at += n;
    const uint32_t len = static_cast<uint32_t>(buf.size());
    // Added after len is taken, so the terminator lies just past the counted bytes and is never
    // carried over.
    buf.push_back('\0');
    const uint32_t used = CThinHttpClient::parseTaskData(&task, buf.data(), len);
    // A larger count would make the unsigned len - used on the next line wrap around.
    EXPECT_LE(used, len);
    carry.assign(buf.data() + used, len - used);
  }
  // The close is reported only to a response still waiting for its end. Bytes left in carry hold
  // it back, the task then stays unfinished, and check() fails on its state.
  if (close && task.state == kTaskReceiving && task.conn_state != kConnFailed && carry.empty())
    CThinHttpClient::finishOnClose(&task);
  return {rec.events, rec.body, rec.offsets_ok, task.status, task.state, task.conn_state == kConnFailed,
          task.reusable};
}

// Compresses in a single deflate call. A window_bits of 15 gives the zlib wrapper, and adding 16
// gives the gzip one.
std::string gzip_of(const std::string& text, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Z_FINISH can complete in one call only if the whole output fits, so the buffer is sized for
  // the worst case beforehand.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused tail, which would otherwise go out as zero bytes and be counted in
  // Content-Length.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// One row of the table. Rows write `reusable` as true or false, which become 1 and 0, and that
// leaves -1 free to mean "don't check".
struct Case {
  const char* name;
  std::string stream;
  bool close;                       // the server closes after the stream
  // For failing rows these are the callbacks made before the failure, and they are compared too.
  std::vector<std::string> events;  // expected callbacks
  std::string body;
  bool failed;                      // ends with 905 (no onFinished from the parser)
  int reusable;                     // -1: bytes after the response; known only when they come in its run
};

const std::string kText = repeat("The quick brown fox jumps over the lazy dog. ", 40);

std::vector<Case> cases() {
  // HTTP's "gzip" coding is the gzip format, while its "deflate" coding is the zlib format, hence
  // the two variants.
  const std::string gz = gzip_of(kText, 15 + 16);
  const std::string zl = gzip_of(kText, 15);
  std::string gz_chunked;
  // The size line is hexadecimal, so a full part of 100 bytes gets "64". The last part may be
  // shorter, which is why the size comes from the part itself.
  for (size_t i = 0; i < gz.size(); i += 100) {
    const std::string part = gz.substr(i, 100);
    char size[16];
    snprintf(size, sizeof(size), "%zx\r\n", part.size());
    gz_chunked += size + part + "\r\n";
  }
  gz_chunked += "0\r\n\r\n";
  // Some values sit on a limit: chunk size 100000000 in hex and length 4294967296 in decimal are
  // both 2^32, one more than 32 bits hold. Chunk size 1A is 26, the length of the alphabet.
  // Compressed rows compute Content-Length because the size depends on zlib's output.
  return {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       {"body", "finished:200"}, "hello", false, true},
      {"content length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, {"finished:200"}, "", false, true},
      {"no content", "HTTP/1.1 204 No content\r\n\r\n", false, {"finished:204"}, "", false, true},
      {"one chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       {"body", "finished:200"}, "hello", false, true},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1A\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n0\r\n\r\n",
       false, {"body", "finished:200"}, "abcABCDEFGHIJKLMNOPQRSTUVWXYZ", false, true},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       {"body", "finished:200"}, "hello", false, true},
      {"lower-case names", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nconnection: keep-alive\r\n\r\nabc", false,
       {"body", "finished:200"}, "abc", false, true},
      {"Chunked in capitals", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
       {"body", "finished:200"}, "ok", false, true},
      {"redirect", "HTTP/1.1 301 Moved\r\nLocation:  http://h:81/n.m3u8 \r\nContent-Length: 0\r\n\r\n", false,
       {"redirect:http://h:81/n.m3u8", "finished:301"}, "", false, true},
      {"redirect 302 with body", "HTTP/1.1 302 Found\r\nlocation: /x\r\nContent-Length: 2\r\n\r\nhi", false,
       {"redirect:/x", "body", "finished:302"}, "hi", false, true},
      {"location outside 3xx", "HTTP/1.1 200 OK\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false,
       {"finished:200"}, "", false, true},
      {"location with a control character", "HTTP/1.1 301 M\r\nLocation: /a\x01q\r\nContent-Length: 0\r\n\r\n",
       false, {"finished:301"}, "", false, true},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, {"body", "finished:200"}, "ok",
       false, true},
      {"blank lines after the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok\r\n\r\n", false,
       {"body", "finished:200"}, "ok", false, -1},
      {"bytes after the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false,
       {"body", "finished:200"}, "ok", false, -1},
      {"body ended by close", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nuntil the end", true,
       {"body", "finished:200"}, "until the end", false, false},
      {"empty body ended by close", "HTTP/1.1 200 OK\r\n\r\n", true, {"finished:200"}, "", false, false},
      {"connection close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", false,
       {"body", "finished:200"}, "x", false, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, {"body", "finished:200"}, "x", false,
       false},
      {"interim response", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false,
       {"body", "finished:200"}, "x", false, true},
      {"leading blank lines", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false,
       {"body", "finished:200"}, "x", false, true},
      {"trailer fields", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: 1\r\n\r\n", false,
       {"body", "finished:200"}, "x", false, false},
      {"gzip body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                        "\r\n\r\n" + gz,
       false, {"body", "finished:200"}, kText, false, true},
      {"deflate body", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
                           std::to_string(zl.size()) + "\r\n\r\n" + zl,
       false, {"body", "finished:200"}, kText, false, true},
      {"gzip chunked", "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n\r\n" + gz_chunked,
       false, {"body", "finished:200"}, kText, false, true},
      {"gzip cut short", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" + gz.substr(0, 20),
       false, {"body"}, "", true, false},
      {"gzip corrupt", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip at!", false,
       {}, "", true, false},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n", false, {}, "", true, false},
      {"garbage prefix", "HTTX/1.1 200 OK\r\n\r\n", false, {}, "", true, false},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n", false,
       {}, "", true, false},
      {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX0\r\n\r\n",
       false, {"body"}, "hello", true, false},
      {"chunk size beyond 32 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nx", false,
       {}, "", true, false},
      {"content length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nx", false, {}, "",
       true, false},
      {"content length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nx", false, {}, "", true,
       false},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", false, {}, "",
       true, false},
  };
}

// Joins a list into one string, so a mismatch prints both sequences in full: {"body",
// "finished:200"} becomes "body finished:200 ".
std::string describe(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += e + " ";
  return s;
}

// Uses EXPECT throughout, so one bad row or cut doesn't hide the others; `how` tells which split
// failed.
void check(const Case& c, const Outcome& o, const std::string& how) {
  const std::string where = std::string(c.name) + " (" + how + ")";
  EXPECT_EQ(describe(o.events), describe(c.events)) << where;
  // A failing row's body isn't compared: "gzip cut short" expects a body event but lists no text.
  if (!c.failed) {
    EXPECT_EQ(o.body, c.body) << where;
  }
  EXPECT_TRUE(o.offsets_ok) << where;
  EXPECT_EQ(o.failed, c.failed) << where;
  if (c.failed) {
    // The status the server sent, such as 200, must not survive a failure.
    EXPECT_EQ(o.status, kHttpBadResponse) << where;
  } else {
    EXPECT_EQ(o.state, kTaskFinished) << where;
    if (c.reusable >= 0) {
      EXPECT_EQ(o.reusable, c.reusable == 1) << where;
    }
  }
}

TEST(ThinHttpParser, WholeStreams) {
  for (const Case& c : cases()) check(c, run(c.stream, {}, c.close), "whole");
  // In one run, blank lines after a body are harmless and other bytes spoil the connection.
  for (const Case& c : cases()) {
    // Made a std::string so that == compares the text and not two pointers.
    const std::string name = c.name;
    if (name == "blank lines after the body") {
      EXPECT_TRUE(run(c.stream, {}, false).reusable);
    }
    if (name == "bytes after the body") {
      EXPECT_FALSE(run(c.stream, {}, false).reusable);
    }
  }
}

// Both pieces are non-empty, since cuts run from 1 to size - 1: the 27-byte "no content" stream
// gets 26 runs.
TEST(ThinHttpParser, SplitAtEveryOffset) {
  for (const Case& c : cases())
    for (size_t cut = 1; cut < c.stream.size(); ++cut)
      check(c, run(c.stream, {cut}, c.close), "cut at " + std::to_string(cut));
}

TEST(ThinHttpParser, ByteByByte) {
  for (const Case& c : cases()) {
    // The parentheses matter: they make size() elements of value 1, where braces would make a list
    // of two numbers.
    const std::vector<size_t> ones(c.stream.size(), 1);
    check(c, run(c.stream, ones, c.close), "byte by byte");
  }
}

TEST(ThinHttpParser, OneChunkIsOnePieceWithItsTotal) {
  Recorder rec;
  clientTask task;
  task.receiver = &rec;
  task.state = kTaskReceiving;
  task.conn_state = kConnReady;
  task.head_expected = 1;
  std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  // Everything must be used, including the zero chunk and the blank line that ends the body.
  EXPECT_EQ(CThinHttpClient::parseTaskData(&task, &s[0], static_cast<uint32_t>(s.size())), s.size());
  // Still 5 at the end, so the closing zero chunk was not delivered as a piece with a total of 0.
  EXPECT_EQ(rec.last_total, 5u);
  EXPECT_EQ(rec.next_offset, 5u);
  EXPECT_EQ(task.state, kTaskFinished);
}

TEST(ThinHttpParser, PartialLinesWait) {
  // A size line cut before its CR or between CR and LF, and a lone CR, can still complete.
  struct Probe {
    const char* bytes;
    // Leading zeros don't count towards the size: "000000001" can still complete, while
    // "123456789" needs more than 32 bits.
    bool chunk_line;
    // A lone CR passes because blank lines may precede the status line.
    bool normal_head;
  } probes[] = {
      {"", true, true},       {"\r", true, true},     {"1a", true, false},     {"1a\r", true, false},
      {"1a\rx", false, false}, {"1;", false, false},  {"HTT", false, true},    {"HTTP/1.1 2", false, true},
      {"HTTX", false, false}, {"000000001", true, false}, {"123456789", false, false},
  };
  for (const Probe& p : probes) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(p.bytes));
    EXPECT_EQ(CThinHttpClient::maybeChunkedHead(p.bytes, n), p.chunk_line) << p.bytes;
    EXPECT_EQ(CThinHttpClient::maybeNormalHead(p.bytes, n), p.normal_head) << p.bytes;
  }
}

TEST(ThinHttpParser, AbandonedTaskGetsNoCallback) {
  Recorder rec;
  clientTask task;
  task.receiver = &rec;
  task.state = kTaskReceiving;
  task.conn_state = kConnReady;
  task.head_expected = 1;
  // The stream below is complete and valid, so this flag alone accounts for the silence.
  task.abandoned = 1;
  std::string s = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  CThinHttpClient::parseTaskData(&task, &s[0], static_cast<uint32_t>(s.size()));
  EXPECT_TRUE(rec.events.empty());
  // Ends as kTaskDone, not as the kTaskFinished of a response that was reported.
  EXPECT_EQ(task.state, kTaskDone);
}

}  // namespace
