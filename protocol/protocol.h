// The update protocol: the request target, the HTTP exchange and the
// interpretation of the service's result codes.
#pragma once

#include "protocol/outcome.h"
#include "settings/settings.h"

// The longest request target that fits the request line's 256-byte buffer
// beside "GET ", " HTTP/1.0", CR LF and the NUL.
inline constexpr int TARGET_MAX = 240;

// Fills the 256-byte target with "/dns" and the query made of the set
// fields. Returns the length the whole target needs, which may be more than
// the buffer holds; the buffer then holds as much as fits, terminated.
int build_request_path(const Settings &s, char target[256]);

// 1 when the settings make a request target that fits; otherwise 0, after a
// level-0 record: a request that does not fit would go out cut, or not at
// all. Start-up checks this right after reading the settings.
int check_request_length(const Settings &s);

// One HTTP/1.0 exchange with host for the target; the merged outcome.
int transact(const char *host, const char *target);

// Logs the service's message for the first result in text; its outcome.
UpdateOutcome parse_update_result(const char *text);
