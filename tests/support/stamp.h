// Whether a line is a record's line: the test programs' and the fuzz
// targets' one reading of the stamp that begins it. Needs neither GoogleTest
// nor anything of the agent's but log/log.h, so the fuzz targets link it too.
#pragma once

#include <string>

// True when line begins with a well-formed stamp "Www Mmm dd hh:mm:ss yyyy"
// (LOG_STAMP_WIDTH characters: an English day and month name, the day 1-31
// space-padded, a time of day and a four-digit year) and a space.
bool has_stamp(const std::string &line);
