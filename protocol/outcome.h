// The result of one update transaction. A body read line by line (counted,
// or up to the close) merges each line's result into the status line's
// number (0 for an HTTP status line, which does not begin with one): the
// lower of the two stands, except that OUTCOME_FATAL always takes the place
// of what stood, even of a lower number such as -7. A chunked body is read
// whole, and its one result stands alone. transact may so return another
// number than these; the cycle answers it, like OUTCOME_RETRY, with the
// ten-minute retry.
#pragma once

enum UpdateOutcome : int {
    OUTCOME_OK = 0,
    OUTCOME_RETRY = -1,
    OUTCOME_THROTTLED = -2,
    OUTCOME_FATAL = -3,
};
