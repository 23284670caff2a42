/*
 * Writes and reads SSH wire fields. The writer appends to one growing buffer, while the reader
 * moves a position forward through borrowed bytes; in both, strings rely on u32 for their length.
 */
#include "ca_service/core/signing/ssh_wire.h"

#include "ca_service/base/errors.h"

namespace ca_service::core {

void SshWriter::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void SshWriter::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void SshWriter::string(ByteView bytes) {
  // A larger size would be cut by the cast below, and the prefix would disagree with the bytes.
  if (bytes.size() > UINT32_MAX) throw ValueError("SSH string too long");
  u32(static_cast<std::uint32_t>(bytes.size()));
  raw(bytes);
}

void SshWriter::mpint(ByteView value) {
  std::size_t start = 0;
  while (start < value.size() && value[start] == 0) ++start;
  const ByteView digits = value.subspan(start);
  // Without the pad a set top bit would read as a negative number: 80 is written as 00 00 00 02 00
  // 80, and 00 7f as 00 00 00 01 7f.
  const bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
  u32(static_cast<std::uint32_t>(digits.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  raw(digits);
}

void SshWriter::raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

std::uint32_t SshReader::u32() {
  if (data_.size() - pos_ < 4) throw ValueError("truncated SSH data");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

std::uint64_t SshReader::u64() {
  if (data_.size() - pos_ < 8) throw ValueError("truncated SSH data");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

ByteView SshReader::string() {
  const std::uint32_t len = u32();
  // pos_ never passes the end, so the subtraction cannot wrap, whereas adding len to pos_ could
  // overflow where size_t has 32 bits.
  if (data_.size() - pos_ < len) throw ValueError("truncated SSH data");
  const ByteView out = data_.subspan(pos_, len);
  pos_ += len;
  return out;
}

void SshReader::expect_end() const {
  if (!done()) throw ValueError("trailing bytes after SSH data");
}

}  // namespace ca_service::core
