# The agent's sources, by library, relative to the project's root. The
# agent's own build and the fuzz build both take their lists from here, so a
# file added to the agent is built, and fuzzed, everywhere at once.
#
# velka_platform  the only code that calls the operating system
# velka_sleep     the sleep, on its own so that a test can put its own in place
# velka_limits    the bounds on one call and one exchange, likewise
# velka_core      everything else but the entry point, agent/main.cpp, and
#                 in the build with VELKA_TLS the TLS session as well
set(VELKA_PLATFORM_SOURCES
  platform/console.cpp
  platform/errno_map.cpp
  platform/files.cpp
  platform/notify.cpp
  platform/signal.cpp
  platform/socket.cpp
  platform/thread.cpp)
set(VELKA_SLEEP_SOURCES platform/sleep.cpp)
set(VELKA_LIMITS_SOURCES net/limits.cpp)
set(VELKA_CORE_SOURCES
  agent/cycle.cpp
  agent/monitor.cpp
  agent/startup.cpp
  log/log.cpp
  log/text.cpp
  net/connect.cpp
  net/log_copy.cpp
  net/mask.cpp
  net/stream.cpp
  net/url.cpp
  net/watchdog.cpp
  protocol/request.cpp
  protocol/result.cpp
  protocol/transact.cpp
  settings/settings.cpp)
set(VELKA_TLS_SOURCES net/tls.cpp)
set(VELKA_MAIN_SOURCE agent/main.cpp)
