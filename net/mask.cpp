// The password kept out of what is logged. The request line is masked where
// the agent itself put the password; received text is masked wherever a
// server echoes it, as it was sent, percent-encoded or form-encoded, since a
// redirect, an error page or a captive portal may well copy the request into
// its reply.
//
// A received line longer than the reader's buffer comes in pieces, and an
// echo may stand across the seam between two of them. So a piece that does
// not end its line is masked as part of the line: at its end, the bytes the
// receive buffer already holds tell whether an echo goes on, and where they
// do not yet, the tail that could begin one is masked; the next piece is then
// masked knowing how this one ended. The stream hands over those bytes with
// each piece; the masker reads nothing of the connection itself.
#include "net/mask.h"

#include "log/text.h"
#include "net/url.h"
#include "settings/settings.h"

#include <cstring>

static const char STARS[] = "********";

namespace
{
enum Match : unsigned char { NO_MATCH, MATCH, MAY_MATCH };
// What the mask shows for a byte of a piece: the byte, or (at the first byte
// of an echo) the asterisks, or nothing more (the rest of that echo).
enum Mark : unsigned char { PLAIN, FIRST, MORE };
} // namespace

// Each byte of the password appears as itself, as "%XX", or as "+" for a
// space: at most as many bytes as its percent-encoding.
static constexpr size_t FORM_MAX = PERCENT_ENCODED_MAX;

// Whether the password occurs at the start of text (len bytes): as it
// stands, or with any of its bytes written as "%XX" in either case, or a
// space as "+". With open_end, bytes may follow the text that are not known
// yet, and a text that could still grow into an occurrence is MAY_MATCH.
static Match occurrence(const unsigned char *text, size_t len, const unsigned char *pw,
                        size_t pwlen, bool open_end, size_t *hit)
{
    size_t m = len < pwlen ? len : pwlen;
    bool may = false;
    if (std::memcmp(text, pw, m) == 0) {
        if (m == pwlen) {
            *hit = pwlen;
            return MATCH;
        }
        may = open_end;
    }
    size_t j = 0;
    for (size_t k = 0; k < pwlen; k++) {
        if (j >= len)
            return open_end ? MAY_MATCH : NO_MATCH;
        unsigned char c = text[j];
        size_t step = 1;
        if (c == '%' && j + 2 < len && hex_digit(text[j + 1]) >= 0 && hex_digit(text[j + 2]) >= 0) {
            c = static_cast<unsigned char>(hex_digit(text[j + 1]) * 16 + hex_digit(text[j + 2]));
            step = 3;
        } else if (c == '%' && open_end && j + 2 >= len &&
                   (j + 1 >= len || hex_digit(text[j + 1]) >= 0)) {
            return MAY_MATCH; // an escape whose digits are still to come
        }
        bool same = c == pw[k] || (step == 1 && c == '+' && pw[k] == ' ');
        if (!same)
            return may ? MAY_MATCH : NO_MATCH;
        j += step;
    }
    *hit = j;
    return MATCH;
}

// The line sogets handed out last, and how to show it when that depends on
// the bytes around it (piece_marked); otherwise it is masked like any text.
static const char *piece_buf = nullptr;
static size_t piece_len = 0;
static bool piece_marked = false;
static unsigned char piece_marks[MASK_PIECE_MAX];
// The end of the piece before, from where an echo that the piece after must
// finish (or rule out) begins; and the count of bytes handed out after it,
// which tells whether the next piece follows on directly.
static unsigned char carry[FORM_MAX * sizeof settings.password];
static size_t carry_len = 0;
static int carry_at = -1;

void forget_received_pieces()
{
    piece_buf = nullptr;
    piece_marked = false;
    carry_len = 0;
    carry_at = -1;
}

// Marks the bytes of [from, to) of the known text that lie in the piece,
// which begins at offset at of it, as one echo.
static void mark_echo(size_t from, size_t to, size_t at)
{
    if (to <= at)
        return;
    size_t first = from > at ? from - at : 0;
    size_t end = to - at;
    piece_marks[first] = FIRST;
    std::memset(piece_marks + first + 1, MORE, end - first - 1);
}

void note_received_piece(const char *buf, size_t n, int handed, const unsigned char *ahead,
                         size_t held, bool open)
{
    piece_buf = buf;
    piece_len = n;
    piece_marked = false;
    const auto *pw = reinterpret_cast<const unsigned char *>(settings.password);
    size_t pwlen = std::strlen(settings.password);
    if (carry_len > 0 && carry_at != handed - static_cast<int>(n))
        carry_len = 0; // the piece does not go on from where the last one ended
    bool cut = n > 0 && buf[n - 1] != '\n' && open;
    if (pwlen == 0 || n > sizeof piece_marks || (carry_len == 0 && !cut)) {
        carry_len = 0;
        return;
    }

    // The line as far as it is known: the carried bytes, the piece, and at a
    // cut what the receive buffer holds of the rest.
    static unsigned char known[sizeof carry + sizeof piece_marks + sizeof carry];
    size_t at = carry_len;
    std::memcpy(known, carry, carry_len);
    std::memcpy(known + at, buf, n);
    size_t piece_end = at + n, len = piece_end;
    bool open_end = false;
    if (cut) {
        size_t taken = held < FORM_MAX * pwlen ? held : FORM_MAX * pwlen;
        std::memcpy(known + len, ahead, taken);
        len += taken;
        open_end = taken == held;
    }

    std::memset(piece_marks, PLAIN, n);
    carry_len = 0;
    for (size_t i = 0; i < piece_end;) {
        size_t hit = 0;
        Match m = occurrence(known + i, len - i, pw, pwlen, open_end, &hit);
        if (m == NO_MATCH) {
            i++;
            continue;
        }
        // An echo that may go on past the piece covers the rest of it.
        size_t end = m == MATCH && i + hit <= piece_end ? i + hit : piece_end;
        mark_echo(i, end, at);
        if (m == MAY_MATCH || i + hit > piece_end) {
            carry_len = piece_end - i;
            std::memmove(carry, known + i, carry_len);
            break;
        }
        i = end;
    }
    carry_at = handed;
    piece_marked = true;
}

size_t mask_received_part(const char *text, size_t len, size_t from, size_t n, char *out,
                          size_t size)
{
    size_t o = 0, to = from + n;
    if (piece_marked && text == piece_buf && to <= piece_len) {
        for (size_t i = from; i < to; i++) {
            if (piece_marks[i] == PLAIN)
                append_text(out, size, &o, text + i, 1);
            else if (piece_marks[i] == FIRST || i == from)
                append_text(out, size, &o, STARS, sizeof STARS - 1);
        }
        end_text(out, size, o);
        return o;
    }

    const auto *t = reinterpret_cast<const unsigned char *>(text);
    const auto *pw = reinterpret_cast<const unsigned char *>(settings.password);
    size_t pwlen = std::strlen(settings.password);
    for (size_t i = 0; i < to;) {
        size_t hit = 0;
        if (pwlen > 0 && occurrence(t + i, len - i, pw, pwlen, false, &hit) == MATCH) {
            if (i + hit > from)
                append_text(out, size, &o, STARS, sizeof STARS - 1);
            i += hit;
        } else {
            if (i >= from)
                append_text(out, size, &o, text + i, 1);
            i++;
        }
    }
    end_text(out, size, o);
    return o;
}

size_t mask_received(const char *bytes, size_t len, char *out, size_t size)
{
    return mask_received_part(bytes, len, 0, len, out, size);
}

void mask_request_line(const char *line, char *out, size_t size)
{
    static const char key[] = "password=";
    char encoded[PERCENT_ENCODED_MAX * sizeof settings.password];
    size_t elen = percent_encode(settings.password, encoded, sizeof encoded);

    size_t n = 0;
    const char *p = line;
    while (*p) {
        const char *hit = std::strstr(p, key);
        if (hit == nullptr || elen == 0) {
            append_text(out, size, &n, p, std::strlen(p));
            break;
        }
        const char *after = hit + sizeof key - 1;
        append_text(out, size, &n, p, static_cast<size_t>(after - p));
        if (std::strncmp(after, encoded, elen) == 0) {
            append_text(out, size, &n, STARS, sizeof STARS - 1);
            after += elen;
        }
        p = after;
    }
    end_text(out, size, n);
}
