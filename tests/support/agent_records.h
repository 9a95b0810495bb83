// Texts of the agent's records that the tests of the executable look for,
// as records_of() gives them (the time stamp taken off).
#pragma once

#include <string>

// The first record of every run.
inline constexpr char BANNER[] = "Corvane Dynamic DNS Agent, version 1.2";
// The last record of a run that ends by itself.
inline constexpr char NORMAL_END[] = "Normal Program Termination";
// The two last records of a run that a stop signal ends.
inline constexpr char CTRL_C_TYPED[] = "CTRL/C typed.";
inline constexpr char PROGRAM_SHUTDOWN[] = "Program Shutdown";
// The server closed its end of the connection.
inline constexpr char ZERO_BYTES[] = "Zero bytes received in sogetc().";
// The watchdog cancelled a blocking call; the socket's number and a full stop
// follow.
inline constexpr char TIMED_OUT_ON_SOCKET[] = "*** ERROR - Timed out operation on socket ";
// What follows a result code that needs the user.
inline constexpr char CORRECT_THE_INI[] =
    "*** ERROR - Please correct the \"VELKA.INI\" file and restart the program.";
// The service's throttle: the agent sleeps an hour.
inline constexpr char TOO_MANY_UPDATES[] =
    "** WARNING - Too many updates sent; updates will resume in one hour.";
// The 120-second bound on one whole exchange.
inline constexpr char NO_REPLY_IN_TIME[] =
    "*** ERROR - No complete reply from the update server within 120 seconds.";

// The record of a successful update of host.
inline std::string updated_record(const std::string &host)
{
    return "IP address for host \"" + host + "\" updated.";
}
