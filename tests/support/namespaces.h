// Where this test process runs: whether its network and mount namespaces are
// its own (tests/netns-run makes them), so that what a test does to them
// stays the test's.
#pragma once

// True when /proc/net/dev lists interfaces and every one of them is "lo".
bool only_loopback();
// True when this process has a mount namespace of its own, so that a mount
// over a system directory (the trusted authorities) is the test's alone.
bool own_mount_namespace();
