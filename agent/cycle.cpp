// The update cycle: one transaction, then a sleep chosen by its outcome.
#include "agent/agent.h"

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "velka_config.h"

#include <cstdint>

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

void update_cycle()
{
    char target[256];
    while (running.load() != 0) {
        build_request_path(settings, target);
        int outcome = transact(UPDATE_HOST, target);
        switch (outcome) {
        case OUTCOME_OK:
            if (settings.period < 1) {
                running.store(0);
                return;
            }
            sleep_hours(settings.period);
            break;
        case OUTCOME_THROTTLED:
            plat::DosSleep(HOUR_MS);
            break;
        case OUTCOME_FATAL:
            running.store(0);
            break;
        default:
            plat::DosSleep(TEN_MINUTES_MS);
            break;
        }
    }
}
