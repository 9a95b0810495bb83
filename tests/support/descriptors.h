// The descriptors of this process: how many are open, which one comes next,
// whether one is open. Needs neither GoogleTest nor the agent, so the fuzz
// targets link it too.
#pragma once

// How many descriptors this process has open (the entries of /proc/self/fd
// but "." and ".." and the one that reading the directory itself opens), or
// -1 when it cannot read them: equal counts before and after a run mean no
// descriptor leaked, once the caller has checked the first is not -1.
int open_descriptors();

// The number the next descriptor opened gets: the lowest free one, so the
// socket a call is about to open.
int next_fd();
// True when fd is an open descriptor of this process.
bool fd_open(int fd);
