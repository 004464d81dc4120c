#pragma once
// The database layer in one include: row values, the pool, transactions, Database.
#include "platform/db/database.h"
#include "platform/db/pool.h"
#include "platform/db/sql_split.h"
#include "platform/db/value.h"
