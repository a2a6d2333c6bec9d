// The files of the VOD disk cache: {root}{HASH}/ per item, holding the enciphered record
// {HASH}.inf, the plain blocks {HASH}_{n}.dat, the enciphered index {HASH}.idx and CDN
// texts {HASH}.cdnAddr / {HASH}.cdnHeader. Paths, the record codec, whole-file cipher,
// crash-safe writes and the start-up analysis of one item directory. Files hold cache
// secrets (CDN tokens): they are created owner-only, 0600 in 0700 directories.
#pragma once

#include <cstdint>

struct MFileResNode;

class CVodCacheFiles {
 public:
  static constexpr uint32_t kPathSize = 256;
  // {HASH}/{HASH}.cdnHeader (91 characters) and the NUL must fit after the root.
  static constexpr uint32_t kMaxRootLen = 164;
  static constexpr uint32_t kHashTextLen = 40;
  static constexpr uint32_t kRecordBuffer = 512;
  static constexpr uint32_t kRecordLoadLimit = 5120;
  static constexpr uint32_t kRecordMinLen = 90;  // 89 bytes or fewer are refused
  static constexpr uint32_t kRecordVersion = 2;
  static constexpr const char* kTempSuffix = ".tmp";

  // Result of analyseDir.
  enum Analysis { kNotOurs, kRemoved, kExpired, kNoBlocks, kTaken };

  CVodCacheFiles() = delete;

  // Exactly 40 hexadecimal digits, any case, copied upper-case into out (41 bytes).
  // Anything else (null, shorter, longer, "../", other characters) is refused.
  static bool parseHashText(const char* text, char out[41]);
  static void hashToText(const uint8_t hash[20], char out[41]);
  // The hash of a 40-digit text (false when it is not one).
  static bool hashFromText(const char* text, uint8_t hash[20]);

  // {root}{HASH}, {root}{HASH}/{HASH}{suffix}, {root}{HASH}/{HASH}_{n}.dat into a
  // kPathSize buffer; false when the root is missing or the path would not fit.
  static bool resourceDir(char* buf, const char* root, const char* hashText);
  static bool filePath(char* buf, const char* root, const char* hashText, const char* suffix);
  static bool blockPath(char* buf, const char* root, const uint8_t hash[20], uint32_t n);

  // Creates a directory owner-only (0700); an existing one is narrowed to 0700.
  // 1 when it exists afterwards, else 0.
  static int makeDir(const char* path);
  // Deletes the files directly in the directory, then the directory. 0 or -1.
  static int removeDir(const char* path);
  // Writes the bytes to path + ".tmp" (0600) and renames it over path once every byte is
  // written and flushed. 0; -1 when the file could not be opened, -2 when not every byte
  // went out (or the rename failed). Nothing changes under the final name on failure.
  static int writeFileAtomic(const char* path, const void* data, uint32_t len, uint32_t* written = nullptr);

  // The record line of a resource into buf (kRecordBuffer bytes); its length, 0 when it
  // does not fit.
  static uint32_t formatRecord(const MFileResNode& node, char* buf, uint32_t size);
  // Deciphers and checks a loaded record; true with the fields filled into node.
  static bool parseRecord(const uint8_t* data, uint32_t len, MFileResNode& node);
  // Enciphers and writes {root}{HASH}/{HASH}.inf. 0 or -1.
  static int writeRecord(const char* root, const MFileResNode& node);
  // Loads {root}{HASH}/{HASH}.inf (at most kRecordLoadLimit bytes) into node.
  static bool readRecord(const char* root, const char* hashText, MFileResNode& node);

  // Enciphers data and writes {root}{HASH}/{HASH}.{ext}, creating the directory.
  // -1 for a bad argument or a failed write, 1 when written.
  static int saveEnciphered(const char* root, const char* hashText, const char* data, uint32_t len,
                            const char* ext);
  // The deciphered file with a NUL after it (free_ex), or null when missing or empty;
  // *outOfMemory tells an allocation failure apart.
  static char* loadEnciphered(const char* path, uint32_t* len, bool* outOfMemory);

  // The byte count an MPT block file must have (the last one shorter); 0 when n is out of
  // range or the geometry is inconsistent.
  static uint64_t mptBlockLen(uint32_t blockSize, uint32_t blockCount, uint64_t totalLen, uint32_t n);
  // Whether an MPT geometry is one the cache can hold: blockCount = ceil(totalLen / blockSize).
  static bool mptGeometryOk(uint32_t blockSize, uint32_t blockCount, uint64_t totalLen);

  // Analyses the directory `name` of the root at start-up: reads the record, drops an
  // expired catch-up item or an unreadable one (directory removed), and marks every block
  // file accepted. On kTaken, *out is a new record (state 1) for the caller to own.
  // inUse: a channel already holds the item, so a directory without a readable record yet
  // is its own and stays (kNoBlocks).
  static Analysis analyseDir(const char* root, const char* name, uint32_t catchUpDays, uint32_t nowSec,
                             MFileResNode** out, bool inUse = false);
};
