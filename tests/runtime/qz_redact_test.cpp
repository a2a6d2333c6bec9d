/*
 * Runs qz_redact_secrets over URLs, key lists and header lines and checks that only the secret
 * parts become ***, while hosts, paths and harmless fields come through unchanged.
 */
#include "runtime/qz_redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, MasksSecretValuesOnly) {
  // A masked value ends at the next &, ;, # or line break, so the text after it survives; an empty
  // value stays empty and gains no mask.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://cdn.example/live/a.m3u8?token=abc123&x=1", "http://cdn.example/live/a.m3u8?token=***&x=1"},
      {"http://h:8080/seg_1.ts?x=1&tkn=s3cr3t", "http://h:8080/seg_1.ts?x=1&tkn=***"},
      {"chan=cctv1&tkn=AbC%2F==&tracker=t.example:8000", "chan=cctv1&tkn=***&tracker=t.example:8000"},
      {"fkey=00112233;wkm=2", "fkey=***;wkm=2"},
      {"http://user:pw@host/x?Sign=Z#frag", "http://***@host/x?Sign=***#frag"},
      {"X-Token: abcdef\r\nX-Other: keep", "X-Token: ***\r\nX-Other: keep"},
      {"Authorization: Bearer xyz", "Authorization: ***"},
      {"password=&user=me", "password=&user=me"},
      {"http://h/path/with/no/query.ts", "http://h/path/with/no/query.ts"},
      {"loghost=1:log.example:40000", "loghost=1:log.example:40000"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qz_redact_secrets(c.in), c.out) << c.in;
  // A null pointer is accepted and gives an empty string.
  EXPECT_EQ(qz_redact_secrets(nullptr), "");
}

}  // namespace
