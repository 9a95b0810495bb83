// The agent's process-wide settings and log, set for a test that runs the
// agent's code in this process, and the log read back.
#pragma once

#include <string>

// Clears the settings (every field as Settings{} has it), then sets the
// account "alice" with the password for the host name.
void set_account(const char *password, const char *hostname = "alpha");
// Closes the log, then points log_file at a fresh file under the temporary
// directory (TMPDIR, or /tmp) and sets VERBOSE, in the settings and in the
// log. The file goes when the test passes and stays when it fails.
void open_test_log(int verbose);
// Everything written to the file that open_test_log opened last, so far.
std::string log_text();
