// Little-endian access to byte buffers. Reads are bounds-checked in 64-bit
// arithmetic: a caller checks Has() before reading a field, and a read that
// was not checked returns zero instead of touching memory past the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace elf2pe {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t Size() const { return bytes_.size(); }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  uint8_t U8(uint64_t offset) const { return Has(offset, 1) ? bytes_[offset] : 0; }
  uint16_t U16(uint64_t offset) const { return static_cast<uint16_t>(Le(offset, 2)); }
  uint32_t U32(uint64_t offset) const { return static_cast<uint32_t>(Le(offset, 4)); }
  uint64_t U64(uint64_t offset) const { return Le(offset, 8); }

  // The NUL-terminated string at offset, which must end before limit.
  // False when it runs past limit or the buffer.
  bool CString(uint64_t offset, uint64_t limit, std::string &out) const {
    if (limit > bytes_.size()) limit = bytes_.size();
    for (uint64_t i = offset; i < limit; ++i) {
      if (bytes_[i] == 0) {
        out.assign(reinterpret_cast<const char *>(bytes_.data() + offset), i - offset);
        return true;
      }
    }
    return false;
  }

  std::span<const uint8_t> Slice(uint64_t offset, uint64_t length) const {
    return Has(offset, length) ? bytes_.subspan(offset, length) : std::span<const uint8_t>{};
  }

 private:
  uint64_t Le(uint64_t offset, unsigned length) const {
    if (!Has(offset, length)) return 0;
    uint64_t value = 0;
    for (unsigned i = 0; i < length; ++i) value |= static_cast<uint64_t>(bytes_[offset + i]) << (8 * i);
    return value;
  }

  std::span<const uint8_t> bytes_;
};

// Writers for a buffer the caller has already sized.
inline void PutLe(std::vector<uint8_t> &out, uint64_t offset, uint64_t value, unsigned length) {
  for (unsigned i = 0; i < length; ++i) out.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
inline void Put16(std::vector<uint8_t> &out, uint64_t offset, uint16_t value) { PutLe(out, offset, value, 2); }
inline void Put32(std::vector<uint8_t> &out, uint64_t offset, uint32_t value) { PutLe(out, offset, value, 4); }
inline void Put64(std::vector<uint8_t> &out, uint64_t offset, uint64_t value) { PutLe(out, offset, value, 8); }

inline constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace elf2pe
