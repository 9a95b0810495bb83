// The descriptors of this process: how many are open, which one comes next,
// whether one is open.
#pragma once

// The entries of /proc/self/fd as this process reads them, or -1 when it
// cannot: equal counts before and after a run mean no descriptor leaked.
int open_descriptors();

// The number the next descriptor opened gets: the lowest free one, so the
// socket a call is about to open.
int next_fd();
// True when fd is an open descriptor of this process.
bool fd_open(int fd);
