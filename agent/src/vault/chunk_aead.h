// ChaCha20-Poly1305 (RFC 8439) of the age payload's chunks, with OpenSSL's
// implementation: its vector code is several times faster per core than the
// portable one, and the payload is the only bulk data the vault encrypts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillo::vault {

// Looks up the library's implementation, which its first use in a process
// does at a cost of milliseconds; later calls cost nothing. Any thread.
void PrepareChunks();

// Seals len bytes of `in` into `out` (which may be `in`), the 16-byte tag into
// `tag`. Returns false only if the library fails.
bool SealChunk(std::uint8_t* out, std::uint8_t tag[16], const std::uint8_t* in, std::size_t len,
               const std::uint8_t nonce[12], const std::uint8_t key[32]);

// Opens len bytes of `in` into `out` if `tag` authenticates them; otherwise
// returns false and leaves `out` wiped (so `out` may be `in` only where the
// ciphertext is not needed again).
bool OpenChunk(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
               const std::uint8_t tag[16], const std::uint8_t nonce[12],
               const std::uint8_t key[32]);

}  // namespace quillo::vault
