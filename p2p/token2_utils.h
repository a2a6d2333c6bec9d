// The tracker's token2: a 4-byte check word and an RSA block that deciphers
// to 20 bytes. The tracker client checks its own token with these steps and
// the connection manager checks a hello's token the same way.
#pragma once

#include <cstdint>

struct Token2Data {
  uint32_t marker;
  uint8_t zero[8];
  uint32_t issue;   // seconds, relative to the issue offset
  uint32_t expiry;  // seconds, relative to the expiry offset
};

class Token2Utils {
 public:
  static constexpr uint32_t kMarker = 0x514B3254;      // written by getV, expected by checkTokenCause
  static constexpr uint32_t kIssueOffset = 1600000000;  // A
  static constexpr uint32_t kExpiryOffset = kIssueOffset - 7200;  // B: a fresh token's limit is 2 h ahead
  static constexpr uint32_t kExpiryBound = kExpiryOffset;         // E >= B
  static constexpr uint32_t kIssueBound = kIssueOffset;           // F <= A
  static constexpr uint32_t kMinTokenLen = 132;  // shorter tokens are not usable
  static constexpr uint32_t kMaxTokenLen = 256;  // the tracker client keeps at most this much

  // -1 when the input is missing or not 20 bytes (record untouched); otherwise
  // fills the record from the clock alone and returns 0.
  static int getV(const uint8_t* input, int len, Token2Data* record);
  // 0, or -3 (marker), -4 (expired), -5 (issued in the future).
  static int checkTokenCause(const Token2Data& record);
  // The token's expiry as an absolute second.
  static uint64_t getLimit(const Token2Data& record);

  // Deciphers the RSA block into out (room for 128 bytes); returns the byte
  // count, or a negative value on failure. The host's RSA bridge in the engine.
  typedef int (*decipher_fn)(const uint8_t* block, uint32_t len, uint8_t* out, uint32_t room, void* ctx);
  enum Step {
    TOKEN_OK = 0,
    TOKEN_SHORT = 1,     // shorter than kMinTokenLen
    TOKEN_DECIPHER = 2,  // decipher failed or not 20 bytes
    TOKEN_CHECKWORD = 3,
    TOKEN_GETV = 4,
    TOKEN_CAUSE = 5,
    TOKEN_EXPIRED = 6,
  };
  // What the check found, for the failure logs (lengths and words only).
  struct Check {
    int plainLen = 0;        // deciphered bytes, or the decipher's negative result
    uint32_t checkWord = 0;  // bytes 0..3 of the token
    uint32_t calWord = 0;    // computed over the deciphered bytes
    int cause = 0;           // checkTokenCause
  };
  // The whole check; limit (when given) receives the token's expiry second.
  static Step verify(const uint8_t* token, uint32_t len, decipher_fn decipher, void* ctx, uint64_t* limit,
                     Check* check = nullptr);
  // The whole check, the block deciphered by the host's RSA helper with the key
  // installed last (CClientContext::set_pubkey); hostResult (when given) receives
  // the helper's result code.
  static Step verifyWithHost(const uint8_t* token, uint32_t len, uint64_t* limit, Check* check = nullptr,
                             int* hostResult = nullptr);
};
