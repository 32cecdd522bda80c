// The index tests' view of an index's SQLite connection.
#pragma once

#include <sqlite3.h>

#include "index/index.h"

namespace quillo::index {

struct IndexTestAccess {
  static sqlite3* connection(Index& idx) { return idx.connection(); }
};

}  // namespace quillo::index
