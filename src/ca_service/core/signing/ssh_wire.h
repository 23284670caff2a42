#pragma once

// The SSH wire encoding (uint32/uint64 big-endian, length-prefixed strings, mpints) used by
// OpenSSH keys, certificates and signature blobs. One writer and one strict reader.

#include <cstdint>
#include <string_view>

#include "ca_service/base/bytes.h"

namespace ca_service::core {

class SshWriter {
 public:
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void string(ByteView bytes);
  void string(std::string_view text) { string(as_bytes(text)); }
  // An unsigned big-endian integer as an SSH mpint: leading zeros stripped, one 0x00 added when
  // the top bit is set, zero as the empty string.
  void mpint(ByteView unsigned_big_endian);
  void raw(ByteView bytes);

  const Bytes& bytes() const& { return out_; }
  Bytes take() && { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads from a view that must outlive the reader. Every read checks the remaining length before
// it touches or allocates anything; a short or over-long field throws ValueError.
class SshReader {
 public:
  explicit SshReader(ByteView data) : data_(data) {}
  std::uint32_t u32();
  std::uint64_t u64();
  ByteView string();
  bool done() const { return pos_ == data_.size(); }
  // Throws unless every byte was consumed.
  void expect_end() const;

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace ca_service::core
