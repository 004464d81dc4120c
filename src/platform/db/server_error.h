#pragma once
// The text a server error is carried in ("Error NNNN (SQLSTATE): message"), and telling a given
// server error code from it.
#include <string>

#include "platform/result.h"

namespace platform::db {

std::string serverErrorText(unsigned code, const char* sqlstate, const char* message);
// Whether e is the server's error code (e.g. 1213, a deadlock), as serverErrorText wrote it.
bool isServerError(const Error& e, unsigned code);

}  // namespace platform::db
