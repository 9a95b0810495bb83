// The copy of a sent or received line that every traffic record shows.
#include "net/net.h"

#include "log/log.h"
#include "log/text.h"

char *make_log_copy(const char *text, char copy[LOG_COPY_SIZE])
{
    copy_text(copy, LOG_COPY_SIZE, text);
    trim_eol(copy);
    copy[LOG_COPY_WIDTH] = '\0';
    return copy;
}
