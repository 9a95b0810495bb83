// The figures that tests add up for the report of a whole test run (the
// fault matrix's cases, the long run's cycles).
#pragma once

// Adds count to the one line "LABEL: N UNIT" of FILE in the directory that
// VELKA_FIGURES_DIR names; nothing when it is not set. Test cases run as
// processes of their own, so the file is locked while it is updated.
void add_figure(const char *file, const char *label, const char *unit, long count);
