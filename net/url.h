// The encoding of a value in the update request's query: the request is
// built with it, and the password is masked in the form it gives.
#pragma once

#include <cstddef>

// Each byte of a value takes at most this many bytes of its encoding.
inline constexpr size_t PERCENT_ENCODED_MAX = 3;

// Percent-encodes value into out (size bytes, always terminated): every byte
// but A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%" and two upper-case
// hexadecimal digits. Returns the length of the whole encoding, which may be
// more than out holds.
size_t percent_encode(const char *value, char *out, size_t size);
