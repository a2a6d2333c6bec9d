// A self-contained AES-128 block cipher (FIPS-197, electronic-codebook use only) built
// with its key, with conversions between texts, blocks and upper-case hexadecimal, and
// a padded text cipher: Zr47Cipher enciphers a NUL-terminated text with PKCS#7 padding
// into hexadecimal digits, Zr47InvCipher reverses it.
//
// Results of the conversions: 0 success, -1 a null argument, -2 empty, odd-length or
// otherwise ill-formed input, -3 a character that is not a digit or letter.
#pragma once

#include <cstdint>

class CMeAes {
 public:
  explicit CMeAes(const unsigned char* key);  // 16 bytes
  virtual ~CMeAes();

  // One 16-byte block in place.
  unsigned char* Cipher(unsigned char* block);
  unsigned char* InvCipher(unsigned char* block);
  // ceil(length / 16) blocks in place (length 0: the text's length with its NUL; the
  // buffer must hold whole blocks).
  void* Cipher(void* input, int length);
  void* InvCipher(void* input, int length);
  // One block formed by the first 16 bytes of text (zeros after a shorter one) as 32 hex
  // digits and a NUL (33 bytes of room).
  int Cipher(const char* text, char* hex);
  // Deciphers the first block of the hex text (at most 2,046 digits) and copies it up to
  // its first NUL into text (17 bytes of room).
  int InvCipher(const char* hex, char* text);
  // Writes 2 x (len + pad) hex digits and a NUL, where pad = 16 - len mod 16; returns the
  // digits written (-1 for null arguments).
  int Zr47Cipher(const char* text, char* hex);
  // The text back (hex length / 2 + 1 bytes of room are always enough); returns its
  // length, or -1 for null arguments, -2 for a length that is not whole blocks or a
  // padding that does not check, -3 for a character that is not a digit or letter.
  int Zr47InvCipher(const char* hex, char* text);

  static int getUCharLen(const unsigned char* bytes);
  static int getUChar16Len();
  static int strToUChar(const char* text, unsigned char* bytes);
  static int ucharToStr(const unsigned char* bytes, char* text);
  // '0'..'9' give 0..9, letters 10 onwards ('a'/'A' 10 up to 'z'/'Z' 35), else -1.
  static int ascillToValue(char c);
  static int hexToUChar(const char* hex, unsigned char* bytes);
  static int hexToStr(const char* hex, char* text);
  static char valueToHexCh(int value);
  static int ucharToHex(const unsigned char* bytes, char* hex);
  static int strToHex(const char* text, char* hex);

 private:
  typedef unsigned char State[4][4];
  void KeyExpansion(const unsigned char* key, unsigned char w[][4][4]);
  static unsigned char FFmul(unsigned char a, unsigned char b);
  void SubBytes(State state);
  void InvSubBytes(State state);
  static void ShiftRows(State state);
  static void InvShiftRows(State state);
  static void MixColumns(State state);
  static void InvMixColumns(State state);
  static void AddRoundKey(State state, const unsigned char k[4][4]);

  unsigned char sBox[256];
  unsigned char invSBox[256];
  unsigned char roundKeys[11][4][4];
};
