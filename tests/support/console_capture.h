// Catching what the agent writes to the console (standard output) while a
// test runs in this process.
#pragma once

#include <string>

// Starts capturing standard output; console_text() ends the capture (and,
// once a check of the test has failed, copies what it caught to standard
// error, where the failure's message can be read).
void capture_console();
std::string console_text();
