// Start-up and shutdown: bring the agent up in a fixed order, run the update
// cycle, and end with exit code 0; every other end is exit code 8. Under a
// service manager (NOTIFY_SOCKET), an end that needs the administrator,
// settings that fail their checks or a result that needs the user, is exit
// code 6 instead.
//
// Two threads can end the process: the main thread, when start-up fails or
// the update cycle is over, and the thread that takes the stop signals and
// runs break_handler. The end belongs to whichever of them closes the log:
// the closing records and the close are one step under the log's lock, so
// exactly one of them closes it and the other finds it closed. Nothing that
// the closer does afterwards can wait: a console line that standard output
// cannot take is dropped.
#include "agent/agent.h"

#include "log/log.h"
#include "net/net.h"
#include "net/watchdog.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>

int monitor_tid = 0;

void break_handler(int)
{
    // A stop ends the process within a second whatever the log does: a
    // write that blocks (a stalled pipe, a hung network file system) may
    // hold the log's lock, and then the two records are left out.
    plat::exit_after(900, 8);
    plat::notify_service("STOPPING=1");
    // Closed already: main has begun its own end, and a stop that comes so
    // late is ignored.
    if (!log_close_with("CTRL/C typed.", "Program Shutdown"))
        return;
    // The status line would otherwise go on promising the next attempt.
    plat::notify_service("STATUS=Program Shutdown");
    running.store(0);
    plat::exit_process(8);
}

// Main's own end, with its last record, if any. Should a stop signal have
// closed the log first, its records are written and the process ends with
// its exit code 8 whichever thread gets there first.
[[noreturn]] static void end_run(int code, const char *last)
{
    if (!log_close_with(last, nullptr))
        code = 8;
    plat::exit_process(code);
}

void agent_main(int, char **)
{
    plat::console_init();
    plat::local_time_init();
    plat::notify_init();

    FILE *f = std::fopen("VELKA.LOG", "a");
    if (f == nullptr) {
        // No stop signal is routed yet, so a console that cannot take the
        // line at once (a full pipe, a journal that takes nothing) gets
        // none: a wait here could last for ever. The journal shows it as an
        // error.
        int err = errno;
        char line[64];
        int n = std::snprintf(line, sizeof line, "%s*** ERROR %d opening VELKA.LOG.\n",
                              plat::console_is_journal() ? "<3>" : "", err);
        plat::console_write_now(line, static_cast<size_t>(n));
        plat::exit_process(8);
    }
    // Unbuffered: each line the log hands over goes to the file in one write.
    std::setvbuf(f, nullptr, _IONBF, 0);
    log_file = f;
    log_event(0, "Corvane Dynamic DNS Agent, version 1.2");

    for (int sig : {SIGABRT, plat::SIGBREAK, SIGINT, SIGTERM}) {
        if (plat::signal(sig, break_handler) == SIG_ERR) {
            log_eventf(0, "*** ERROR %d routing the stop signals.", errno);
            end_run(8, nullptr);
        }
    }

    if (plat::sock_init() != 0) {
        log_event(0, "*** ERROR - INET.SYS driver not running.");
        end_run(8, nullptr);
    }
    // Each module starts from its own clean state; read_settings clears the
    // settings and raises the run flag itself.
    reset_connection_state();
    monitor_tid = -1;
    log_watch_first();
    if (read_settings() == 0 || check_request_length(settings) == 0) {
        // Under a service manager a VELKA.INI to correct fails the service
        // for good, and its status line names the record that says why,
        // even where VERBOSE kept it out of the log.
        if (plat::notify_enabled()) {
            report_first_record();
            end_run(EXIT_NOTCONFIGURED, nullptr);
        }
        end_run(8, nullptr);
    }

    // Without the Monitor Thread no socket call would be bounded.
    monitor_tid = plat::_beginthread(monitor_thread, nullptr, MONITOR_STACK_SIZE, nullptr);
    if (monitor_tid == -1) {
        log_eventf(0, "*** ERROR %d starting the Monitor Thread.", errno);
        end_run(8, nullptr);
    }

    // Start-up has passed: a service manager may count the service as
    // started, and a failed start-up never gets here.
    plat::notify_service("READY=1");
    int outcome = update_cycle();
    plat::notify_service("STOPPING=1");
    // A result that needs the user ends the run as the agent chose, but
    // under a service manager as a failure it must not restart.
    int code = outcome == OUTCOME_FATAL && plat::notify_enabled() ? EXIT_NOTCONFIGURED : 0;

    // running is 0: the Monitor Thread, woken from its wait, ends at once.
    wake_monitor();
    int tid = monitor_tid;
    unsigned long rc = plat::DosWaitThread(&tid, plat::DCWW_WAIT);
    if (rc != 0) {
        log_eventf(0, "*** ERROR %d in main() waiting for Monitor Thread to terminate.",
                   static_cast<int>(rc));
    }
    end_run(code, "Normal Program Termination");
}
