// The update protocol: the request target, the HTTP exchange and the
// interpretation of the service's result codes.
#pragma once

#include "protocol/outcome.h"
#include "settings/settings.h"

#include <cstddef>

// The longest request target that fits the request line's 256-byte buffer
// beside "GET ", " HTTP/1.0", CR LF and the NUL.
inline constexpr int TARGET_MAX = 240;

// Fills the 256-byte target with "/dns" and the query made of the set
// fields. Returns the length the whole target needs, which may be more than
// the buffer holds; the buffer then holds as much as fits, terminated.
int build_request_path(const Settings &s, char target[256]);

// Percent-encodes value into out (size bytes, always terminated): every byte
// but A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%" and two upper-case
// hexadecimal digits. Returns the length of the whole encoding, which may be
// more than out holds.
size_t percent_encode(const char *value, char *out, size_t size);

// One HTTP/1.0 exchange with host for the target; the merged outcome.
int transact(const char *host, const char *target);

// Logs the service's message for the first result in text; its outcome.
UpdateOutcome parse_update_result(const char *text);
