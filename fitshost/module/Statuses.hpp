// Every status the filter (or the host's own callbacks) can return, as a
// message a user can act on.
#pragma once

#include <cstdint>
#include <string>

namespace fitshost {

enum class Direction { Reading, Writing };

// The symbolic name of a status code, e.g. "kStatusBadFormat", or "" for a
// code the filter does not define.
[[nodiscard]] std::string statusName(int32_t status);

// A message naming the problem, ending in "(status N)". For a file being
// read, its primary header is read again with the module's card reader to
// say which card the status points at.
[[nodiscard]] std::string describeStatus(int32_t status, const std::string& path, Direction direction);

}  // namespace fitshost
