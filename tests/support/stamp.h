// Whether a line is a record's line: the stamp that begins it.
#pragma once

#include <string>

// True when line begins with a well-formed 24-character time stamp and a space.
bool has_stamp(const std::string &line);
