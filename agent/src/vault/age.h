// The age v1 file format (https://age-encryption.org/v1) with X25519
// recipients, streaming both ways: the header with its X25519 stanza and MAC,
// then the STREAM payload in 64 KiB chunks of ChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace quillo::vault {

class FileKeys;

// The causes callers may test for with Error::Is.
// A key text that is not a valid X25519 identity ("malformed secret key: ...").
const Error& ErrMalformedSecretKey();
// A recipient text that is not a valid X25519 recipient ("malformed recipient: ...").
const Error& ErrMalformedRecipient();
// No stanza of the header was addressed to the identity (a different key).
const Error& ErrNoIdentityMatch();

// Does at once the set-up that the first file opened or sealed in a process
// would otherwise pay for (the cipher library's, milliseconds long), so that
// a start can do it off the path of its first requests. Any thread; calls
// after the first cost nothing.
void PrepareAge();

class X25519Recipient {
 public:
  // Parses "age1..." (Bech32, all lower or all upper case).
  static Result<X25519Recipient> Parse(std::string_view text);
  std::string String() const;
  const std::array<std::uint8_t, 32>& Bytes() const { return pub_; }

 private:
  friend class X25519Identity;
  std::array<std::uint8_t, 32> pub_{};
};

class X25519Identity {
 public:
  // A new identity from the system's secure random source.
  static Result<X25519Identity> Generate();
  // Parses "AGE-SECRET-KEY-1..." (Bech32; the format's text is upper case,
  // all lower case is accepted too, mixed case never).
  static Result<X25519Identity> Parse(std::string_view text);
  // The canonical text form: upper case Bech32, 74 characters.
  std::string String() const;
  X25519Recipient Recipient() const;
  const std::array<std::uint8_t, 32>& Secret() const { return secret_; }
  ~X25519Identity();
  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;

 private:
  X25519Identity() = default;
  static Result<X25519Identity> FromSecret(const std::uint8_t* secret);
  std::array<std::uint8_t, 32> secret_{};
  std::array<std::uint8_t, 32> public_{};
};

// Encrypts to one recipient, writing the header at once and the payload in
// whole sealed chunks as it goes. A stream longer than 1 MiB is written by a
// thread of the encryptor's own (one write at a time, in order), so dst must
// not be used by anyone else until Close, which writes the last chunk and
// waits for every write. An encryptor dropped unclosed leaves an incomplete
// (and so invalid) file. dst must outlive the encryptor; after a failed write
// every call fails (the failure may show only at a later Write or at Close).
// Such a stream holds up to four 1 MiB batches; when it ends they are wiped
// and kept for the next long stream (at most four in the process).
//
// With `keys` (the cache of the identity of `to`) and a `name` for what the
// file holds, a file sealed again under a name needs no X25519 work: it
// takes the header this process made for the name before, with a fresh
// payload nonce (see file_keys.h); and a file sealed now is kept there.
class AgeEncryptor : public Writer {
 public:
  static Result<std::unique_ptr<AgeEncryptor>> Start(Writer& dst, const X25519Recipient& to,
                                                     FileKeys* keys = nullptr,
                                                     std::string_view name = {});
  using Writer::Write;
  Result<void> Write(const void* buf, std::size_t n) override;
  Result<void> Close();
  ~AgeEncryptor() override;

 private:
  struct State;
  explicit AgeEncryptor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Decrypts with one identity. Open reads and checks the header and the MAC;
// Read hands out only plaintext of chunks that authenticated, and reports
// damage, truncation or trailing data as an error (after the plaintext of the
// chunks that did authenticate). src must outlive the decryptor. It may read
// ahead of the header, so src belongs to the decryptor from Open on. With
// `keys` (the cache of the same identity), a file opened lately needs no
// X25519 exchange, and a file opened now is kept there.
class AgeDecryptor : public Reader {
 public:
  // Who opens a file with `keys`: its reader, or a look-ahead for the reader
  // to come (a start's preparation reading it into memory), which leaves the
  // file counted as not yet opened, as Prepare does.
  enum class For { Reader, Ahead };
  static Result<std::unique_ptr<AgeDecryptor>> Open(Reader& src, const X25519Identity& id,
                                                    FileKeys* keys = nullptr,
                                                    For use = For::Reader);
  // Reads and checks the header of src as Open does, and no further, and
  // keeps its file key in `keys` for the file's first Open, which then needs
  // no X25519 exchange. Fails as Open would; the key is kept only when the
  // header authenticates.
  static Result<void> Prepare(Reader& src, const X25519Identity& id, FileKeys& keys);
  Result<std::size_t> Read(void* buf, std::size_t n) override;
  // Whether the file key came from `keys`, kept there by an earlier Open: the
  // file was opened lately (a key kept by Prepare or an Open ahead alone does
  // not count).
  bool Reopened() const;
  ~AgeDecryptor() override;

 private:
  struct State;
  explicit AgeDecryptor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace quillo::vault
