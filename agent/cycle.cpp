// The update cycle: one transaction, then a sleep chosen by its outcome.
#include "agent/agent.h"

#include "log/log.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "velka_config.h"

#include <cstdint>
#include <cstdio>

static constexpr uint32_t HOUR_MS = 3600000u;
static constexpr uint32_t TEN_MINUTES_MS = 600000u;
// The most whole hours that one sleep of 32-bit milliseconds holds.
static constexpr int32_t MAX_SLEEP_HOURS = 1193;

// Tells the service manager's watchdog, if one waits, that the main thread
// is not stuck.
static void watchdog_ping()
{
    if (plat::watchdog_ping_ms() != 0)
        plat::notify_service("WATCHDOG=1");
}

// One sleep of ms. Under a service manager's watchdog it is slept in pieces
// no longer than the watchdog's interval, each followed by a ping, which
// add up to the whole sleep to the millisecond.
static void sleep_ms(uint32_t ms)
{
    uint32_t piece = plat::watchdog_ping_ms();
    if (piece == 0) {
        plat::DosSleep(ms);
        return;
    }
    while (ms > 0) {
        uint32_t now = ms < piece ? ms : piece;
        plat::DosSleep(now);
        ms -= now;
        watchdog_ping();
    }
}

// Longer periods are slept in pieces, so every period is slept in full.
static void sleep_hours(int32_t hours)
{
    while (hours > MAX_SLEEP_HOURS) {
        sleep_ms(static_cast<uint32_t>(MAX_SLEEP_HOURS) * HOUR_MS);
        hours -= MAX_SLEEP_HOURS;
    }
    sleep_ms(static_cast<uint32_t>(hours) * HOUR_MS);
}

// Tells the service manager how the exchange went, by its first record
// that a user always sees, and when the next one is due.
static void report_next_attempt(long long seconds)
{
    char first[LOG_RECORD_SIZE];
    log_first_watched(first, sizeof first);
    char when[LOG_STAMP_SIZE];
    log_stamp_in(seconds, when);
    char status[512];
    std::snprintf(status, sizeof status, "STATUS=%s Next update attempt: %s.", first, when);
    plat::notify_service(status);
}

// No status line may go on promising an attempt that will not come.
void report_first_record()
{
    char first[LOG_RECORD_SIZE];
    log_first_watched(first, sizeof first);
    char status[LOG_RECORD_SIZE + 8];
    std::snprintf(status, sizeof status, "STATUS=%s", first);
    plat::notify_service(status);
}

int update_cycle()
{
    char target[TARGET_SIZE];
    int outcome = OUTCOME_OK;
    while (running.load() != 0) {
        build_request_path(settings, target);
        log_watch_first();
        outcome = transact(UPDATE_HOST, target);
        watchdog_ping();
        switch (outcome) {
        case OUTCOME_OK:
            if (settings.period < 1) {
                running.store(0);
                report_first_record();
                return outcome;
            }
            report_next_attempt(static_cast<long long>(settings.period) * HOUR_MS / 1000);
            sleep_hours(settings.period);
            break;
        case OUTCOME_THROTTLED:
            report_next_attempt(HOUR_MS / 1000);
            sleep_ms(HOUR_MS);
            break;
        case OUTCOME_FATAL:
            running.store(0);
            report_first_record();
            break;
        default:
            report_next_attempt(TEN_MINUTES_MS / 1000);
            sleep_ms(TEN_MINUTES_MS);
            break;
        }
    }
    return outcome;
}
