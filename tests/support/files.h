// The test's own files: reading and writing a whole file, and fresh files
// and directories under the temporary directory that go when the test
// passes.
#pragma once

#include <string>

// The bytes of a file, or empty.
std::string read_file(const std::string &path);
// Makes the file at path hold exactly bytes; nothing when it cannot be
// opened.
void write_file(const std::string &path, const std::string &bytes);
// A fresh empty directory under the temporary directory (TMPDIR, or /tmp).
// Whatever of it is left when the test ends goes if the test passed, and is
// kept and named if it failed. Empty when it cannot be made.
std::string make_temp_dir();
// A fresh empty file "PREFIX-XXXXXX" under the temporary directory, which
// goes or stays like make_temp_dir's. Empty when it cannot be made.
std::string make_temp_file(const char *prefix);
