// The HTTP head scanners on arbitrary bytes: every result must stay inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/http_utils.h"

// Hands the same text to one scanner after another and aborts on the first out-of-range length,
// offset or pointer. The calls share only the text and its length, so none relies on an earlier
// result. The last two calls have no result checked and serve only to expose bad reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setenv("QZ_LOG_QUIET", "1", 0);
  // An exactly sized, NUL-terminated copy, so a read past the input is caught.
  std::vector<char> buf(data, data + size);
  // The length n leaves this byte out; scanners given no length have only the NUL to stop at.
  buf.push_back('\0');
  const char* text = buf.data();
  const uint32_t n = static_cast<uint32_t>(size);

  uint16_t status = 0;
  const char* after = nullptr;
  const uint32_t at = CHttpUtils::searchHttpResponseHead(text, n, status, &after);
  // A null after skips the check; otherwise it must lie beyond at, and may equal the end of the
  // input.
  if (after && (at >= n || after > text + n || after <= text + at)) abort();

  HeadItem line;
  const uint32_t req = CHttpUtils::searchHttpRequestHead(text, n, line);
  // The item's fields are checked only when req is nonzero.
  if (req > n || (req && (line.value_offset + line.value_len > n || line.offset + line.name_len > n))) abort();

  HeadItem items[16];
  // Goes in as the capacity of items and comes back as the number to check.
  uint32_t count = 16;
  const char* end = nullptr;
  const uint32_t block = CHttpUtils::parseHttpHeads(text, n, items, count, end);
  if (block > n || count > 16) abort();
  for (uint32_t i = 0; i < count; ++i)
    if (items[i].value_offset + items[i].value_len > n || items[i].offset + items[i].name_len > n) abort();

  URL_OFFSET off;
  const uint32_t url = CHttpUtils::scanUrlOffsets(text, off);
  if (url > n) abort();

  uint32_t length = 0, head = 0, total = 0;
  uint8_t close = 0;
  int32_t state = 0;
  if (CHttpUtils::searchContentOffset(text, n, length, close, head) > n || head > n) abort();
  if (CHttpUtils::scanChunckedLinks(text, n, total, state) > n) abort();
  const char* param = CHttpUtils::searchHeadParam(text, n, "Host");
  if (param && (param < text || param >= text + n)) abort();
  if (CHttpUtils::scanEmptyLine(text, n, nullptr) > n) abort();
  const uint32_t next = CHttpUtils::searchNextLine(text, n);
  // With n = 4, a result of 5 passes: the size of buf including its NUL.
  if (next > n + 1) abort();
  uint16_t code = 0;
  CHttpUtils::extNameTocontentType(text, code);
  CHttpUtils::headStrToType(text, 0);
  return 0;
}
