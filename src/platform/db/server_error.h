#pragma once
// The text a server error is carried in ("Error NNNN (SQLSTATE): message"), and telling a given
// server error code from it.
#include <optional>
#include <string>

#include "platform/result.h"

namespace platform::db {

// Server error codes the code base acts on.
inline constexpr unsigned kErrTableExists = 1050;      // ER_TABLE_EXISTS_ERROR
inline constexpr unsigned kErrDupFieldName = 1060;     // ER_DUP_FIELDNAME
inline constexpr unsigned kErrDupKeyName = 1061;       // ER_DUP_KEYNAME
inline constexpr unsigned kErrNoSuchTable = 1146;      // ER_NO_SUCH_TABLE
inline constexpr unsigned kErrKeyDoesNotExist = 1176;  // ER_KEY_DOES_NOT_EXIST (a FORCE INDEX naming no key)
inline constexpr unsigned kErrLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
inline constexpr unsigned kErrDeadlock = 1213;         // ER_LOCK_DEADLOCK
inline constexpr unsigned kErrOnlineLogTooBig = 1799;  // ER_INNODB_ONLINE_LOG_TOO_BIG (writes outran an online ALTER)

std::string serverErrorText(unsigned code, const char* sqlstate, const char* message);
// The code serverErrorText wrote into e; nullopt for an error of our own.
std::optional<unsigned> serverErrorCode(const Error& e);
// Whether e is the server's error code (e.g. kErrDeadlock), as serverErrorText wrote it.
bool isServerError(const Error& e, unsigned code);
// Codes that mean the connection is gone or could not be made (server gone or lost, killed,
// shutting down, refused): nothing is wrong with the statement.
bool isConnectionErrorCode(unsigned code);
bool isConnectionError(const Error& e);

}  // namespace platform::db
