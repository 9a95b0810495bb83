// The query of a request's target, as the stand-in reads it: one parameter's
// value, percent-decoded, and the name (host or group) an update asks for.
#pragma once

#include <string>

namespace standin {

// The value of a query parameter in a request's target, percent-decoded;
// empty when the parameter is absent.
std::string query_value(const std::string &request, const std::string &name);

// The host name an update request asks for, or its group when it names no
// host; empty when it names neither.
std::string asked_name(const std::string &request);

} // namespace standin
