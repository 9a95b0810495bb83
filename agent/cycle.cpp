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

// Longer periods are slept in pieces, so every period is slept in full.
static void sleep_hours(int32_t hours)
{
    while (hours > MAX_SLEEP_HOURS) {
        plat::DosSleep(static_cast<uint32_t>(MAX_SLEEP_HOURS) * HOUR_MS);
        hours -= MAX_SLEEP_HOURS;
    }
    plat::DosSleep(static_cast<uint32_t>(hours) * HOUR_MS);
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

void update_cycle()
{
    char target[TARGET_SIZE];
    while (running.load() != 0) {
        build_request_path(settings, target);
        log_watch_first();
        int outcome = transact(UPDATE_HOST, target);
        switch (outcome) {
        case OUTCOME_OK:
            if (settings.period < 1) {
                running.store(0);
                return;
            }
            report_next_attempt(static_cast<long long>(settings.period) * HOUR_MS / 1000);
            sleep_hours(settings.period);
            break;
        case OUTCOME_THROTTLED:
            report_next_attempt(HOUR_MS / 1000);
            plat::DosSleep(HOUR_MS);
            break;
        case OUTCOME_FATAL:
            running.store(0);
            break;
        default:
            report_next_attempt(TEN_MINUTES_MS / 1000);
            plat::DosSleep(TEN_MINUTES_MS);
            break;
        }
    }
}
