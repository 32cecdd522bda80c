/*
 * Turns a gzip body that arrives in pieces of any size into decoded bytes, without holding the
 * whole body. Write runs a state machine over its input: header, deflate data, trailer, then back
 * to the header state for a further member. Its state stays in Impl between calls, so a cut may
 * fall anywhere, even inside a header or trailer. The sink gets decoded pieces before the trailer
 * is checked, so a caller can rely on them only once Write has passed the trailer and Finish
 * succeeds.
 */
#include "http/gzip.h"

#include <optional>

#include <boost/beast/zlib/error.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

#include "base/io.h"

namespace quillo::http {
namespace {

namespace zlib = boost::beast::zlib;

// A header can carry a file name and a comment of any length; more than this
// is not a body anyone sends on purpose.
constexpr std::size_t kMaxHeader = 1u << 20;

const Error& ErrHeader() {
  static const Error e("gzip: invalid header");
  return e;
}

// Zero can stand for "incomplete" because a complete header is at least 10 bytes long.
struct HeaderScan {
  bool bad = false;
  std::size_t length = 0;  // 0: more bytes needed
};

// Starts from the first byte on each call, so `h` must hold everything gathered so far.
HeaderScan ScanHeader(std::string_view h) {
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(h[i]); };
  // Check what has arrived, so that a body that is not gzip fails at once.
  static constexpr std::uint8_t magic[3] = {0x1f, 0x8b, 8};
  for (std::size_t i = 0; i < 3 && i < h.size(); ++i) {
    if (at(i) != magic[i]) return {true, 0};
  }
  if (h.size() < 10) return {};
  std::uint8_t flags = at(3);
  if (flags & 0xE0) return {true, 0};
  std::size_t pos = 10;
  if (flags & 0x04) {  // extra field
    if (h.size() < pos + 2) return {};
    // Two length bytes, low one first, then the data: 05 00 moves pos from 10 to 10 + 2 + 5 = 17.
    pos += 2 + (at(pos) | (static_cast<std::size_t>(at(pos + 1)) << 8));
    if (h.size() < pos) return {};
  }
  for (std::uint8_t bit : {std::uint8_t{0x08}, std::uint8_t{0x10}}) {  // name, comment
    if (!(flags & bit)) continue;
    auto end = h.find('\0', pos);
    if (end == std::string_view::npos) return {};
    pos = end + 1;
  }
  if (flags & 0x02) {  // CRC-16 of the header
    if (h.size() < pos + 2) return {};
    boost::crc_32_type crc;
    crc.process_bytes(h.data(), pos);
    std::uint16_t want = static_cast<std::uint16_t>(at(pos) | (at(pos + 1) << 8));
    if (static_cast<std::uint16_t>(crc.checksum() & 0xFFFF) != want) return {true, 0};
    pos += 2;
  }
  return {false, pos};
}

std::uint32_t Le32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[i]);
  return v;
}

}  // namespace

struct GzipDecoder::Impl {
  enum class State { kHeader, kBody, kTrailer };
  State state = State::kHeader;
  std::string pend;  // header or trailer bytes gathered so far
  zlib::inflate_stream inflate;
  boost::crc_32_type crc;
  std::uint32_t size = 0;  // decoded bytes of this member, modulo 2^32
};

GzipDecoder::GzipDecoder() : impl_(std::make_unique<Impl>()) {}
GzipDecoder::~GzipDecoder() = default;

Result<void> GzipDecoder::Write(std::string_view in, const Sink& out) {
  auto& s = *impl_;
  std::string carry;  // the bytes after a header, which were gathered in pend
  char buf[16384];
  while (!in.empty()) {
    switch (s.state) {
      case Impl::State::kHeader: {
        // This copy must come before `carry` is assigned: when a second member follows, `in` can
        // point into `carry`.
        s.pend.append(in);
        in = {};
        HeaderScan h = ScanHeader(s.pend);
        if (h.bad) return Fail(ErrHeader());
        if (h.length == 0) {
          if (s.pend.size() > kMaxHeader) return Fail(ErrHeader());
          return {};
        }
        carry = s.pend.substr(h.length);
        s.pend.clear();
        in = carry;
        s.inflate.reset(15);
        s.crc.reset();
        s.size = 0;
        s.state = Impl::State::kBody;
        break;
      }
      case Impl::State::kBody: {
        zlib::z_params zs;
        zs.next_in = in.data();
        zs.avail_in = in.size();
        for (;;) {
          zs.next_out = buf;
          zs.avail_out = sizeof buf;
          std::size_t before = zs.avail_in;
          boost::beast::error_code ec;
          s.inflate.write(zs, zlib::Flush::sync, ec);
          std::size_t got = sizeof buf - zs.avail_out;
          // Output goes out before `ec` is looked at, as the call that reports the end of the
          // stream can also have produced bytes.
          if (got > 0) {
            s.crc.process_bytes(buf, got);
            s.size += static_cast<std::uint32_t>(got);
            if (auto r = out(std::string_view(buf, got)); !r) return r;
          }
          if (ec == zlib::error::end_of_stream) {
            // The unread input belongs to the trailer: with 100 bytes given and 8 left, `in`
            // becomes the last 8.
            s.state = Impl::State::kTrailer;
            break;
          }
          if (ec && ec != zlib::error::need_buffers) return Fail("gzip: " + ec.message());
          // A full buffer may mean that more output is waiting, so the loop goes on even with no
          // input left.
          if (zs.avail_in == 0 && zs.avail_out > 0) break;  // wants more input
          if (got == 0 && zs.avail_in == before) return Fail("gzip: corrupt data");
        }
        in = in.substr(in.size() - zs.avail_in);
        break;
      }
      case Impl::State::kTrailer: {
        // The 8 bytes may come split, say 3 and then 5; `pend` starts empty here because the
        // header state cleared it.
        std::size_t take = std::min(in.size(), 8 - s.pend.size());
        s.pend.append(in.substr(0, take));
        in.remove_prefix(take);
        if (s.pend.size() < 8) return {};
        if (Le32(s.pend) != s.crc.checksum() ||
            Le32(std::string_view(s.pend).substr(4)) != s.size) {
          return Fail("gzip: invalid checksum");
        }
        s.pend.clear();
        s.state = Impl::State::kHeader;  // another member may follow
        break;
      }
    }
  }
  return {};
}

Result<void> GzipDecoder::Finish() {
  auto& s = *impl_;
  // True before any input and after a complete trailer; a single stray 0x1f after a member is
  // already an unfinished header.
  if (s.state == Impl::State::kHeader && s.pend.empty()) return {};
  return Fail(Error::Prefix("gzip: ", ErrUnexpectedEOF()));
}

}  // namespace quillo::http
