#pragma once

#include <string>

// Why endpoint cannot serve as the service's address, or an empty text when it
// can. An endpoint is a host name or IPv4 address, optionally followed by
// ":" and a port from 1 to 65535, or an IPv6 address in brackets with an
// optional port. Anything else would be refused only when connecting, or would
// change the request line or the Host header behind the signature's back.
std::string endpointProblem(const std::string& endpoint);

// endpoint as it can be shown: bytes below 0x20 and 0x7F written as \xNN.
std::string printableEndpoint(const std::string& endpoint);
