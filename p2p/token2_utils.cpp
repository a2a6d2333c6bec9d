/*
 * Checks a token in stages and stops at the first stage that fails, so the returned Step names the
 * failing stage. The leading big-endian word must equal a hash of the deciphered bytes before a
 * time record is filled and tested. The decipher is passed in as a function with its own context,
 * which lets verify run with or without the host's helper.
 */
#include "p2p/token2_utils.h"

#include <cstring>

#include "engine/client_context.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"

int Token2Utils::getV(const uint8_t* input, int len, Token2Data* record) {
  if (!input || len != 20 || !record) return -1;
  uint64_t now = qz_time_sec();
  record->marker = kMarker;
  std::memset(record->zero, 0, sizeof record->zero);
  record->issue = static_cast<uint32_t>(now - kIssueOffset);
  record->expiry = static_cast<uint32_t>(now - kExpiryOffset);
  return 0;
}

int Token2Utils::checkTokenCause(const Token2Data& record) {
  if (record.marker != kMarker) return -3;
  // Signed 64-bit values keep the subtractions below from wrapping when the clock reads less than
  // the offsets.
  int64_t now = static_cast<int64_t>(qz_time_sec());
  if (static_cast<int64_t>(record.expiry) < now - kExpiryBound) return -4;
  if (now - kIssueBound < static_cast<int64_t>(record.issue)) return -5;
  return 0;
}

// The two offsets differ by 7200, so an expiry stored as now - kExpiryOffset comes back as now +
// 7200.
uint64_t Token2Utils::getLimit(const Token2Data& record) {
  return static_cast<uint64_t>(record.expiry) + kIssueOffset;
}

Token2Utils::Step Token2Utils::verify(const uint8_t* token, uint32_t len, decipher_fn decipher, void* ctx,
                                      uint64_t* limit, Check* check) {
  Check local;
  Check& c = check ? *check : local;
  if (!token || len < kMinTokenLen) return TOKEN_SHORT;
  c.checkWord = qz::load_be32(token);
  uint8_t plain[128];
  // A null decipher takes the same exit as a failed one. The minimum length of 132 leaves at least
  // 128 bytes after the check word.
  int n = decipher ? decipher(token + 4, len - 4, plain, sizeof plain, ctx) : -1;
  c.plainLen = n;
  if (n != 20) return TOKEN_DECIPHER;
  c.calWord = P2PUtils::calHaskVInt(plain, 20);
  if (c.calWord != c.checkWord) return TOKEN_CHECKWORD;
  Token2Data rec;
  if (getV(plain, 20, &rec) != 0) return TOKEN_GETV;
  c.cause = checkTokenCause(rec);
  if (c.cause != 0) return TOKEN_CAUSE;
  uint64_t lim = getLimit(rec);
  // Written before the expiry test, so the caller also receives the limit with TOKEN_EXPIRED;
  // earlier exits leave it untouched.
  if (limit) *limit = lim;
  if (lim < qz_time_sec()) return TOKEN_EXPIRED;
  return TOKEN_OK;
}

namespace {

int decipher_with_host(const uint8_t* block, uint32_t len, uint8_t* out, uint32_t room, void* ctx) {
  int* result = static_cast<int*>(ctx);
  uint32_t outLen = room;
  *result = qz_singleton<CClientContext>::instance()->parse_token2(block, len, out, &outLen);
  return *result == 0 ? static_cast<int>(outLen) : -1;
}

}  // namespace

Token2Utils::Step Token2Utils::verifyWithHost(const uint8_t* token, uint32_t len, uint64_t* limit, Check* check,
                                              int* hostResult) {
  // Stays 0 when verify stops before the decipher runs, so read hostResult together with the step.
  int result = 0;
  Step step = verify(token, len, decipher_with_host, &result, limit, check);
  if (hostResult) *hostResult = result;
  return step;
}
