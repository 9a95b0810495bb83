/*
 * Puts the agent's process-wide settings and log into a known state so that its code can run
 * inside a test. open_test_log remembers the path that log_text later reads back.
 */
#include "agent_state.h"

#include "files.h"

#include "log/log.h"
#include "log/text.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdio>

static std::string log_path;

void set_account(const char *password, const char *hostname)
{
    // This clears verbose as well, so call it before open_test_log, which sets it.
    settings = Settings{};
    copy_text(settings.username, sizeof settings.username, "alice");
    copy_text(settings.password, sizeof settings.password, password);
    copy_text(settings.hostname, sizeof settings.hostname, hostname);
}

void open_test_log(int verbose)
{
    log_close();
    std::string name = make_temp_file("velka-log");
    ASSERT_FALSE(name.empty()) << "cannot make a file in the temporary directory";
    log_path = name;
    log_file = std::fopen(name.c_str(), "a");
    ASSERT_NE(log_file, nullptr);
    settings.verbose = verbose;
    log_set_verbose(verbose);
}

std::string log_text()
{
    if (log_file != nullptr)
        std::fflush(log_file);
    return read_file(log_path);
}
