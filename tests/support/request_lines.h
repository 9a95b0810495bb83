// The eight lines the agent sends for one update, as the server gets them:
// the request line for a target, the six header lines (the first names the
// host) and the empty line. Needs neither GoogleTest nor anything of the
// agent's, so the fuzz targets take it too.
#pragma once

#include <string>
#include <vector>

// Each line with its "\r\n".
inline std::vector<std::string> request_lines(const std::string &host, const std::string &target)
{
    return {"GET " + target + " HTTP/1.0\r\n",
            "Host: " + host + "\r\n",
            "User-Agent: Corvane VELKA/1.0 support@tessaly.example\r\n",
            "Accept: */*\r\n",
            "Accept-Language: en-us,en;q=0.5\r\n",
            "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n",
            "Connection: keep-alive\r\n",
            "\r\n"};
}

// The lines one after another, as they cross the wire.
inline std::string request_text(const std::string &host, const std::string &target)
{
    std::string text;
    for (const std::string &line : request_lines(host, target))
        text += line;
    return text;
}
