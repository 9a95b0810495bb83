// Start-up and shutdown: bring the agent up in a fixed order, run the update
// cycle, and end with exit code 0; every other end is exit code 8.
#include "agent/agent.h"

#include "log/log.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

std::atomic<int> running{1};
int monitor_tid = 0;

// A stop signal can land while main is itself on its way out. Only the first
// of the two ends the process; the other waits for it.
static std::atomic<bool> ending{false};

static void claim_the_end()
{
    if (ending.exchange(true))
        for (;;)
            plat::DosSleep(0xFFFFFFFFu);
}

void break_handler(int)
{
    // The main thread goes on while this runs, and a cleared run flag makes
    // it stop what it is doing: a settings file read half-way would be
    // checked and reported as wrong, and main could end the process first.
    // So the end is claimed and the log closed before the flag is cleared.
    claim_the_end();
    log_close_with(0, "CTRL/C typed.", "Program Shutdown");
    running.store(0);
    plat::exit_process(8);
}

// A failure during start-up: its record has been written.
[[noreturn]] static void fail_start_up()
{
    claim_the_end();
    log_close();
    plat::exit_process(8);
}

void agent_main(int, char **)
{
    // Console records must reach a pipe or a file as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tzset();

    FILE *f = std::fopen("VELKA.LOG", "a");
    if (f == nullptr) {
        std::printf("*** ERROR %d opening VELKA.LOG.\n", errno);
        plat::exit_process(8);
    }
    log_file = f;
    log_event(0, "Corvane Dynamic DNS Agent, version 1.2");

    plat::signal(SIGABRT, break_handler);
    plat::signal(plat::SIGBREAK, break_handler);
    plat::signal(SIGINT, break_handler);
    plat::signal(SIGTERM, break_handler);

    if (plat::sock_init() != 0) {
        log_event(0, "*** ERROR - INET.SYS driver not running.");
        fail_start_up();
    }
    if (read_settings() == 0)
        fail_start_up();

    monitor_tid = plat::_beginthread(monitor_thread, nullptr, 32678, nullptr);

    update_cycle();

    int tid = monitor_tid;
    unsigned long rc = plat::DosWaitThread(&tid, plat::DCWW_WAIT);
    if (rc != 0) {
        log_eventf(0, "*** ERROR %d in main() waiting for Monitor Thread to terminate.",
                   static_cast<int>(rc));
    }
    claim_the_end();
    log_event(0, "Normal Program Termination");
    log_close();
    plat::exit_process(0);
}
