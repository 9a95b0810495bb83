// The result of one update transaction. When several are merged the lowest
// value wins.
#pragma once

enum UpdateOutcome : int {
    OUTCOME_OK = 0,
    OUTCOME_RETRY = -1,
    OUTCOME_THROTTLED = -2,
    OUTCOME_FATAL = -3,
};
