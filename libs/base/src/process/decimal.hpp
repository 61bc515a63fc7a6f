#pragma once

namespace taluvo::base::process::detail {

// Decimal digits of `v` into `out`; returns the length. Allocates nothing and calls nothing, so
// a child may use it between fork and exec.
inline int put_uint(char* out, unsigned v) {
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

}  // namespace taluvo::base::process::detail
