#pragma once

#include <string>
#include <utility>
#include <vector>

// Names with their values in the order given, repeats allowed: a request's
// query pairs or its headers, as both signature versions and the wire see them.
using TNameValues = std::vector<std::pair<std::string, std::string>>;
