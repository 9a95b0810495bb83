// Record texts that several tests expect, as the agent writes them, and the
// records that name a host or a socket, built for it.
#pragma once

#include <string>

// The first record of every run.
inline constexpr char BANNER[] = "Corvane Dynamic DNS Agent, version 1.2";
// The last record of a run that ends by itself.
inline constexpr char NORMAL_END[] = "Normal Program Termination";
// The two last records of a run that a stop signal ends.
inline constexpr char CTRL_C_TYPED[] = "CTRL/C typed.";
inline constexpr char PROGRAM_SHUTDOWN[] = "Program Shutdown";

inline constexpr char ZERO[] = "Zero bytes received in sogetc().";
inline constexpr char RESET[] = "Connection closed by server.";
inline constexpr char UPDATED[] = "IP address for host \"alpha\" updated.";
inline constexpr char THROTTLED[] =
    "** WARNING - Too many updates sent; updates will resume in one hour.";
// An exchange that ended, to be tried again, without a result and without
// any other record that says why.
inline constexpr char NO_RESULT_FROM_SERVER[] = "*** ERROR - No result from the update server.";
inline constexpr char TOO_LONG[] =
    "*** ERROR - Reply from the update server longer than 65536 bytes.";
inline constexpr char TOO_SLOW[] =
    "*** ERROR - No complete reply from the update server within 120 seconds.";
// A counted reply that the end of the stream cut off after read of its
// length body bytes.
inline std::string cut_off(int read, int length)
{
    return "*** ERROR - Reply from the update server cut off after " + std::to_string(read) +
           " of " + std::to_string(length) + " bytes.";
}
inline constexpr char CORRECT[] =
    "*** ERROR - Please correct the \"VELKA.INI\" file and restart the program.";

// A reply whose text names host but gives no result code for it.
inline std::string no_result_code(const std::string &host)
{
    return "*** ERROR - No result code from Velka for host \"" + host + "\".";
}

inline std::string answered(const std::string &status_line)
{
    return "*** ERROR - Update server answered \"" + status_line + "\".";
}

// The time-out's record up to the socket's number.
inline constexpr char TIMED_OUT_ON_SOCKET[] = "*** ERROR - Timed out operation on socket ";

// The watchdog's records for socket s: a step of the countdown, the
// time-out, and the read that the time-out cancelled.
inline std::string countdown(int n, int s)
{
    return std::to_string(n) + " seconds remaining for socket " + std::to_string(s) + ".";
}

inline std::string timed_out(int s)
{
    return "*** ERROR - Timed out operation on socket " + std::to_string(s) + ".";
}

inline std::string read_cancelled(int s)
{
    return "*** ERROR 10004 in sogetc() reading socket " + std::to_string(s) + ".";
}

// The record of a successful update of host.
inline std::string updated_record(const std::string &host)
{
    return "IP address for host \"" + host + "\" updated.";
}

// text with every "{S}" replaced by the socket number s: a record that names
// the connection's socket, written before the socket's number is known.
inline std::string with_sock(std::string text, int s)
{
    for (size_t at; (at = text.find("{S}")) != std::string::npos;)
        text.replace(at, 3, std::to_string(s));
    return text;
}
