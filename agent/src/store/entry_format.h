// The decrypted layout of an entry file: a 4-byte big-endian length N, N bytes
// of the Meta header as compact JSON, then the body. Kept apart from the store
// so the header reader can be exercised without any decryption.
#pragma once

#include <cstdint>
#include <string>

#include "base/io.h"
#include "base/json.h"
#include "store/store.h"

namespace quillo::store {

// The largest header a reader accepts; checked before any memory is taken.
inline constexpr std::uint32_t kMaxHeader = 1 << 20;

// The header as it is written: members in the order of Meta, status left out
// when 0, content type and disposition when empty, fetched_at always.
Json MetaToJSON(const Meta& m);
// The 4-byte length followed by the compact JSON of MetaToJSON.
std::string EncodeEntryHeader(const Meta& m);

// Decodes a header object; names match without regard to case.
Result<Meta> MetaFromJSON(const Json& j);

// Reads the length and the header from `r`, leaving it at the first body byte.
// Errors: "store: short entry: %w", "store: bad entry header" (length over
// kMaxHeader), "store: bad entry header: %w" (not a Meta object).
Result<Meta> ReadEntryHeader(Reader& r);

}  // namespace quillo::store
