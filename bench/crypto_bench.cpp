// SHA-1, SHA-256 and AES-128-CTR throughput of the engine's own code next to OpenSSL's
// libcrypto on the same buffers. OpenSSL uses SHA-NI / AES-NI where the CPU has them; run
// with OPENSSL_ia32cap="~0x200000200000000:~0x20000000" to compare with its portable code.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "runtime/aes.h"
#include "runtime/sha1.h"
#include "runtime/sha256.h"

namespace {

// A fixed seed makes the bytes a function of n alone, so the engine and OpenSSL work on equal
// input. The top byte of x is taken because the low bits of a generator modulo 2^32 repeat after
// short periods.
std::vector<uint8_t> make_buffer(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 0x12345678u;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Reads the first benchmark argument as the bytes handled per iteration, so it fits only
// benchmarks whose buffer has exactly that size.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha1_Engine(benchmark::State& state) {
  auto buf = make_buffer(static_cast<size_t>(state.range(0)));
  uint8_t d[20];
  for (auto _ : state) {
    qz_sha160it(d, buf.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(d);
  }
  set_bytes(state);
}

void BM_Sha1_OpenSSL(benchmark::State& state) {
  auto buf = make_buffer(static_cast<size_t>(state.range(0)));
  uint8_t d[20];
  unsigned int len = 0;
  for (auto _ : state) {
    // The one-shot call sets up and tears down its digest context each time, a cost that weighs
    // more at 1 KiB than at 1 MiB.
    EVP_Digest(buf.data(), buf.size(), d, &len, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  set_bytes(state);
}

void BM_Sha256_Engine(benchmark::State& state) {
  auto buf = make_buffer(static_cast<size_t>(state.range(0)));
  uint8_t d[32];
  for (auto _ : state) {
    qz_sha256it(d, buf.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(d);
  }
  set_bytes(state);
}

void BM_Sha256_OpenSSL(benchmark::State& state) {
  auto buf = make_buffer(static_cast<size_t>(state.range(0)));
  uint8_t d[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), d, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  set_bytes(state);
}

// Sixteen bytes each, the key and counter block size of AES-128; both AES benchmarks use the same
// pair.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                         0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

void BM_AesCtr_Engine(benchmark::State& state) {
  auto buf = make_buffer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(buf.size());
  AES_ctx ctx;
  for (auto _ : state) {
    // Setting the key and IV again restarts the key stream, so each iteration does the same work,
    // and the key expansion is part of the time.
    AES_init_ctx_iv(&ctx, kKey, kIv);
    AES_CTR_xcrypt_buffer(&ctx, buf.data(), out.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_AesCtr_OpenSSL(benchmark::State& state) {
  auto buf = make_buffer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(buf.size());
  // The context is made once and reused, so its allocation is not timed.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  for (auto _ : state) {
    // Passing key and IV each time matches the engine's loop, which also starts afresh per buffer.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, kIv);
    // Counter mode gives one output byte per input byte and has no padding, so out needs no spare
    // block and no final call is made.
    EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  set_bytes(state);
}

}  // namespace

// The small size shows the cost of a call, the large one the bulk rate.
BENCHMARK(BM_Sha1_Engine)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Sha1_OpenSSL)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Sha256_Engine)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_Sha256_OpenSSL)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_AesCtr_Engine)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_AesCtr_OpenSSL)->Arg(1024)->Arg(1 << 20);
