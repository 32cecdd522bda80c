// Makes gzip bodies for the tests (one member, optional header fields).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

namespace quillo::http::testing {

// Lowest byte first, as the gzip trailer needs it: 0x01020304 is written as 04 03 02 01.
inline void PutLe32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// flags: 0x04 extra, 0x08 name, 0x10 comment, 0x02 header CRC.
inline std::string Gzip(std::string_view data, std::uint8_t flags = 0) {
  namespace zlib = boost::beast::zlib;
  // The ten fixed header bytes. The time field is zero, so the same input gives the same bytes.
  std::string out = {'\x1f', '\x8b', 8, static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
  // The optional fields must follow in this order, whatever the order of their flag bits. The
  // lengths are given because the literals hold zero bytes, where a plain C string would end.
  if (flags & 0x04) out += std::string("\x03\x00xyz", 5);
  if (flags & 0x08) out += std::string("name.txt\0", 9);
  if (flags & 0x10) out += std::string("a comment\0", 10);
  // Covers all header bytes written so far, so it has to come last; only the low 16 bits are
  // stored.
  if (flags & 0x02) {
    boost::crc_32_type hcrc;
    hcrc.process_bytes(out.data(), out.size());
    out += static_cast<char>(hcrc.checksum() & 0xFF);
    out += static_cast<char>((hcrc.checksum() >> 8) & 0xFF);
  }
  zlib::deflate_stream d;
  d.reset(6, 15, 8, zlib::Strategy::normal);
  zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  char buf[16384];
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    boost::beast::error_code ec;
    d.write(zs, zlib::Flush::finish, ec);
    out.append(buf, sizeof buf - zs.avail_out);
    if (ec == zlib::error::end_of_stream) break;
    // A full output buffer is no failure: the loop goes round with an empty one. Any other error
    // gives an empty string.
    if (ec && ec != zlib::error::need_buffers) return {};
  }
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  PutLe32(out, crc.checksum());
  PutLe32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

// Text that compresses, long enough to span several buffers.
inline std::string LongText(std::size_t n) {
  std::string s;
  s.reserve(n);
  // A fixed start value, so a given length yields the same text in each run.
  std::uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "word" + std::to_string((x >> 16) % 1000) + " ";
  }
  s.resize(n);
  return s;
}

}  // namespace quillo::http::testing
