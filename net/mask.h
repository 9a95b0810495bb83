// The password kept out of what is logged: in the request line where the
// agent put it, and in received text wherever a server echoes it. The masker
// knows nothing of the connection: the stream tells it, piece by piece, what
// it needs of the bytes around each line it hands out.
#pragma once

#include <cstddef>

// The longest piece of a line whose seams the masker marks: the reply
// reader's line buffer (net/stream.cpp checks that REPLY_LINE_SIZE fits).
// A longer piece is masked like any text.
inline constexpr size_t MASK_PIECE_MAX = 2048;

// Copies len received bytes to out (size bytes, always terminated) with the
// account password, as sent, percent-encoded or with "+" for each space,
// shown as eight asterisks. Returns the length of the whole copy, which may
// be more than out holds. The piece last noted by note_received_piece is
// masked as part of the whole line it came from: an echo of the password
// across the end of a piece shows as asterisks in both pieces.
size_t mask_received(const char *bytes, size_t len, char *out, size_t size);
// The same for the n bytes at from of a received text of len bytes, masked
// as they stand within it: an echo that begins or ends outside them still
// shows as asterisks where it overlaps them.
size_t mask_received_part(const char *text, size_t len, size_t from, size_t n, char *out,
                          size_t size);
// Takes note of a line as it is handed out (n bytes in buf, which stay
// there until the next piece), while what follows it is still known: handed,
// the count of bytes handed out since the connection was opened, up to the
// piece's end; the held bytes at ahead, received and not yet handed out; and
// open, whether the connection is still open, so that more of the line may
// come. Works out what of the password the piece's masking must take from
// the bytes around it.
void note_received_piece(const char *buf, size_t n, int handed, const unsigned char *ahead,
                         size_t held, bool open);
// A new connection: nothing of a line before it carries over.
void forget_received_pieces();
// Copies the request line with the password, percent-encoded as the request
// carries it, shown as eight asterisks wherever it follows "password=".
void mask_request_line(const char *line, char *out, size_t size);
