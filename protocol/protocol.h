// The update protocol: the request target, the HTTP exchange and the
// interpretation of the service's result codes.
#pragma once

#include "protocol/outcome.h"
#include "settings/settings.h"

// The buffers of the request line and of the request target.
inline constexpr int REQUEST_LINE_SIZE = 256;
inline constexpr int TARGET_SIZE = 256;
// The longest request target that fits the request line's buffer beside
// "GET ", " HTTP/1.0", CR LF and the NUL (16 bytes).
inline constexpr int TARGET_MAX = REQUEST_LINE_SIZE - 16;

// Fills target with "/dns" and the query made of the set fields. Returns the
// length the whole target needs, which may be more than the buffer holds;
// the buffer then holds as much as fits, terminated.
int build_request_path(const Settings &s, char target[TARGET_SIZE]);

// 1 when the settings make a request target that fits; otherwise 0, after a
// level-0 record: a request that does not fit would go out cut, or not at
// all. Start-up checks this right after reading the settings.
int check_request_length(const Settings &s);

// One HTTP/1.0 exchange with host for the target; the merged outcome (see
// UpdateOutcome), which may also be a number that an old-form status line
// gave.
int transact(const char *host, const char *target);
// True when a header line ends the header block: the line holds nothing but
// bytes 0x01-0x1F (CR, LF, a tab...) up to its end or its first NUL, as far
// as a traffic record's copy reads it (LOG_COPY_SIZE - 1 bytes). An empty
// line, a lone LF or a line of control bytes alone ends the block.
bool is_blank_line(const char *line);

// The most of a result's host part that its record shows.
inline constexpr size_t HOST_PART_MAX = 127;
// Logs the service's message for the first result in text; its outcome.
UpdateOutcome parse_update_result(const char *text);
