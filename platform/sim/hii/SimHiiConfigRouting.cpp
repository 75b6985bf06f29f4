/*
 * Turns configuration strings into block bytes and back, and hands whole strings to the driver
 * that owns them. Firmware callers enter through the thunks, which recover the object from the
 * protocol pointer and call the method of the same job. The block conversions copy or skip the
 * header, then walk the elements after it with one cursor, moving progress to the start of each
 * element before parsing it. The routing calls decode the header's PATH and search the protocol
 * database for a handle with the same device path. The object must outlive its installed protocol,
 * since the record holds a plain pointer to it.
 */
#include "sim/hii/SimHiiConfigRouting.h"

#include <cstring>
#include <optional>

#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace sim {
namespace {

// The cast works because Protocol is the first member of Record, so both share one address. Moving
// another field ahead of it would break every thunk that needs the object.
SimHiiConfigRouting &OwnerOf(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This) {
  return *reinterpret_cast<const SimHiiConfigRouting::Record *>(This)->Owner;
}

EFI_STATUS EFIAPI ExtractConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request,
                                     EFI_STRING *Progress, EFI_STRING *Results) {
  return OwnerOf(This).ExtractConfig(Request, Progress, Results);
}
EFI_STATUS EFIAPI ExportConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RouteConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Configuration,
                                   EFI_STRING *Progress) {
  return OwnerOf(This).RouteConfig(Configuration, Progress);
}
EFI_STATUS EFIAPI BlockToConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request,
                                     const UINT8 *Block, const UINTN BlockSize, EFI_STRING *Config,
                                     EFI_STRING *Progress) {
  return OwnerOf(This).BlockToConfig(Request, Block, BlockSize, Config, Progress);
}
EFI_STATUS EFIAPI ConfigToBlockThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Response,
                                     UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress) {
  return OwnerOf(This).ConfigToBlock(Response, Block, BlockSize, Progress);
}
EFI_STATUS EFIAPI GetAltConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING, const EFI_GUID *,
                                    const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *,
                                    EFI_STRING *) {
  return EFI_UNSUPPORTED;
}

// Gives -1 for anything that is not a hex digit, the terminator and '&' included, so callers test
// the sign before using the value.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The argument must be below 16; callers pass one nibble at a time.
char16_t HexDigit(unsigned v) { return char16_t(v < 10 ? u'0' + v : u'a' + v - 10); }

// Reads "NAME=" at pos; pos moves past it.
bool Expect(const CHAR16 *text, size_t &pos, std::u16string_view literal) {
  // The terminator never equals a literal character, so a short string fails here before anything
  // past its end is read. On a mismatch pos stays where it was.
  for (size_t i = 0; i < literal.size(); ++i)
    if (text[pos + i] != literal[i]) return false;
  pos += literal.size();
  return true;
}

// A hexadecimal number of 1 to 16 digits up to '&' or the end.
std::optional<uint64_t> ReadNumber(const CHAR16 *text, size_t &pos) {
  uint64_t value = 0;
  size_t digits = 0;
  while (text[pos] != 0 && text[pos] != u'&') {
    int d = HexValue(text[pos]);
    // Sixteen digits fill 64 bits exactly, so the shift below cannot lose any. Leading zeros count
    // towards the limit too.
    if (d < 0 || ++digits > 16) return std::nullopt;
    value = (value << 4) | uint64_t(d);
    ++pos;
  }
  // An empty number, as in "&OFFSET=&WIDTH=1", is refused rather than read as 0.
  if (digits == 0) return std::nullopt;
  return value;
}

// The end of the header: the first "&OFFSET=" or the terminator.
size_t HeaderEnd(const CHAR16 *text) {
  // The match is tried on a copy of the index, so the result is the position of the '&' itself and
  // the element loops can expect "&OFFSET=" from there.
  for (size_t pos = 0; text[pos] != 0; ++pos) {
    size_t at = pos;
    if (text[pos] == u'&' && Expect(text, ++at, u"OFFSET=")) return pos;
  }
  // With no element the whole string is the header, and the element loops then run zero times.
  size_t end = 0;
  while (text[end] != 0) ++end;
  return end;
}

// Checks only the leading "GUID=". NAME and PATH are not looked at, so the block conversions
// accept a header without them.
bool HeaderWellFormed(const CHAR16 *text, size_t end) {
  size_t pos = 0;
  return end >= 5 && Expect(text, pos, u"GUID=");
}

// The copy includes the terminator, hence the extra character in both sizes. Returns null when the
// allocation fails; otherwise the buffer passes to the caller.
EFI_STRING PoolCopy(Firmware &firmware, const std::u16string &text) {
  void *buffer = nullptr;
  if (EFI_ERROR(firmware.BootServices()->AllocatePool(EfiBootServicesData, (text.size() + 1) * sizeof(CHAR16),
                                                       &buffer)))
    return nullptr;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(CHAR16));
  return static_cast<EFI_STRING>(buffer);
}

// Sums the node lengths up to and including the end node, so the result covers the complete path.
// The length is stored low byte first: bytes 04 00 mean 4.
size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t size = 0;
  for (const auto *node = reinterpret_cast<const uint8_t *>(path);;) {
    size_t length = node[2] | (node[3] << 8);
    size += length;
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return size;
    // A node is at least its 4-byte header. Stopping on a smaller length keeps a zero length from
    // looping forever on the same node.
    if (length < 4) return size;
    node += length;
  }
}

}  // namespace

namespace config {

std::u16string Header(const EFI_GUID &guid, std::u16string_view name, const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::u16string out = u"GUID=";
  // Writes bytes in memory order, high nibble first. A GUID whose first field is 0x12345678
  // therefore starts "78563412" on a little-endian machine.
  auto bytes = [&out](const void *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      uint8_t b = static_cast<const uint8_t *>(data)[i];
      out += HexDigit(b >> 4);
      out += HexDigit(b & 0xF);
    }
  };
  bytes(&guid, sizeof(guid));
  out += u"&NAME=";
  // Name characters are written as 16-bit numbers, highest nibble first, so 'A' becomes "0041".
  for (char16_t c : name)
    for (int shift = 12; shift >= 0; shift -= 4) out += HexDigit((c >> shift) & 0xF);
  out += u"&PATH=";
  bytes(path, PathSize(path));
  return out;
}

std::vector<uint8_t> PathBytes(std::u16string_view config) {
  size_t at = config.find(u"&PATH=");
  if (at == std::u16string_view::npos) return {};
  std::vector<uint8_t> out;
  // Starts after the six characters of "&PATH=" and takes two digits per byte.
  for (size_t pos = at + 6; pos < config.size() && config[pos] != u'&'; pos += 2) {
    // An odd digit count gives an empty result: at the end of the string it is caught here, and
    // before an '&' by the failed digit lookup below.
    if (pos + 1 >= config.size()) return {};
    int high = HexValue(config[pos]), low = HexValue(config[pos + 1]);
    if (high < 0 || low < 0) return {};
    out.push_back(uint8_t(high << 4 | low));
  }
  return out;
}

}  // namespace config

SimHiiConfigRouting::SimHiiConfigRouting(Firmware &firmware) : firmware_(firmware) {
  // Owner is set before the protocol is installed, so the thunks can find the object from the
  // first call on.
  record_.Owner = this;
  record_.Protocol = {ExtractConfigThunk, ExportConfigThunk, RouteConfigThunk,
                      BlockToConfigThunk, ConfigToBlockThunk, GetAltConfigThunk};
  EFI_STATUS status = firmware_.Protocols().InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiHiiConfigRoutingProtocolGuid, &record_.Protocol}});
  if (EFI_ERROR(status)) firmware_.Violation("SimHiiConfigRouting: installing failed (%#llx)", (unsigned long long)status);
}

SimHiiConfigRouting::~SimHiiConfigRouting() {
  // The handle is still null if installation never produced one, and then there is nothing to
  // uninstall.
  if (handle_ != nullptr)
    firmware_.Protocols().UninstallMultipleProtocolInterfaces(handle_,
                                                              {{&gEfiHiiConfigRoutingProtocolGuid, &record_.Protocol}});
}

// Appends a VALUE to each OFFSET/WIDTH pair of the request. config is set only on success; after a
// parse or range error, progress points at the '&' of the element that failed.
EFI_STATUS SimHiiConfigRouting::BlockToConfig(const CHAR16 *request, const UINT8 *block, UINTN blockSize,
                                              EFI_STRING *config, EFI_STRING *progress) {
  if (request == nullptr || progress == nullptr || config == nullptr) return EFI_INVALID_PARAMETER;
  *progress = const_cast<EFI_STRING>(request);
  if (block == nullptr) return EFI_INVALID_PARAMETER;
  size_t end = HeaderEnd(request);
  if (!HeaderWellFormed(request, end)) return EFI_INVALID_PARAMETER;
  std::u16string out(reinterpret_cast<const char16_t *>(request), end);
  size_t pos = end;
  while (request[pos] != 0) {
    size_t element = pos;
    *progress = const_cast<EFI_STRING>(request + element);
    if (!Expect(request, pos, u"&OFFSET=")) return EFI_INVALID_PARAMETER;
    size_t offsetStart = pos;
    auto offset = ReadNumber(request, pos);
    if (!offset) return EFI_INVALID_PARAMETER;
    size_t offsetEnd = pos;
    if (!Expect(request, pos, u"&WIDTH=")) return EFI_INVALID_PARAMETER;
    size_t widthStart = pos;
    auto width = ReadNumber(request, pos);
    if (!width || *width == 0) return EFI_INVALID_PARAMETER;
    // Comparing the offset first keeps the subtraction from wrapping. With a block of 16 bytes,
    // offset 12 and width 4 pass, while offset 12 and width 5 are refused.
    if (*offset > blockSize || *width > blockSize - *offset) return EFI_DEVICE_ERROR;
    out += u"&OFFSET=";
    // The digits are copied as the caller wrote them, so case and leading zeros survive in the
    // result.
    out.append(reinterpret_cast<const char16_t *>(request + offsetStart), offsetEnd - offsetStart);
    out += u"&WIDTH=";
    out.append(reinterpret_cast<const char16_t *>(request + widthStart), pos - widthStart);
    out += u"&VALUE=";
    // The value is one number with its lowest byte at the offset, so bytes are written from last
    // to first: block bytes 34 12 with width 2 give "1234".
    for (uint64_t i = *width; i-- > 0;) {
      uint8_t b = block[*offset + i];
      out += HexDigit(b >> 4);
      out += HexDigit(b & 0xF);
    }
  }
  EFI_STRING copy = PoolCopy(firmware_, out);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  *config = copy;
  *progress = const_cast<EFI_STRING>(request + pos);
  return EFI_SUCCESS;
}

// Elements are written as they are parsed, so those that fit stay in the block even when a later
// one is malformed or too far out.
EFI_STATUS SimHiiConfigRouting::ConfigToBlock(const CHAR16 *response, UINT8 *block, UINTN *blockSize,
                                              EFI_STRING *progress) {
  if (response == nullptr || blockSize == nullptr || progress == nullptr) return EFI_INVALID_PARAMETER;
  *progress = const_cast<EFI_STRING>(response);
  // A null block is allowed with size 0 to ask for the needed size. Width is at least 1, so every
  // element then ends past the block and none is written.
  if (block == nullptr && *blockSize > 0) return EFI_INVALID_PARAMETER;
  size_t end = HeaderEnd(response);
  if (!HeaderWellFormed(response, end)) return EFI_INVALID_PARAMETER;
  size_t pos = end;
  uint64_t needed = 0;
  while (response[pos] != 0) {
    *progress = const_cast<EFI_STRING>(response + pos);
    if (!Expect(response, pos, u"&OFFSET=")) return EFI_INVALID_PARAMETER;
    auto offset = ReadNumber(response, pos);
    if (!offset || !Expect(response, pos, u"&WIDTH=")) return EFI_INVALID_PARAMETER;
    auto width = ReadNumber(response, pos);
    if (!width || *width == 0 || !Expect(response, pos, u"&VALUE=")) return EFI_INVALID_PARAMETER;
    // Guards the sum that gives the element's end; a wrapped sum would look small and pass the
    // size check.
    if (*offset > UINT64_MAX - *width) return EFI_INVALID_PARAMETER;
    size_t valueStart = pos;
    while (response[pos] != 0 && response[pos] != u'&') {
      if (HexValue(response[pos]) < 0) return EFI_INVALID_PARAMETER;
      ++pos;
    }
    size_t digits = pos - valueStart;
    // Fewer digits than the width holds are accepted, more are not: width 2 takes one to four
    // digits.
    if (digits == 0 || digits > 2 * *width) return EFI_INVALID_PARAMETER;
    uint64_t elementEnd = *offset + *width;
    // Keeps the furthest end over the elements, which may come in any order or overlap.
    if (elementEnd > needed) needed = elementEnd;
    if (elementEnd > *blockSize) continue;  // reported below; nothing written
    // The last two digits are the byte at the offset; missing digits are 0.
    for (uint64_t i = 0; i < *width; ++i) {
      uint8_t b = 0;
      for (int half = 0; half < 2; ++half) {
        // Counts digits from the right, two per byte, low nibble first. For width 2 and value
        // "123", byte 0 takes '3' and '2' and becomes 0x23; byte 1 takes '1' and becomes 0x01.
        uint64_t fromEnd = 2 * i + half;
        if (fromEnd < digits) b |= uint8_t(HexValue(response[pos - 1 - fromEnd]) << (4 * half));
      }
      block[*offset + i] = b;
    }
  }
  *progress = const_cast<EFI_STRING>(response + pos);
  if (needed > *blockSize) {
    *blockSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *SimHiiConfigRouting::AccessFor(const CHAR16 *config) {
  std::u16string_view text(reinterpret_cast<const char16_t *>(config));
  // The search is cut at the end of the header, so text in the elements cannot supply the PATH.
  std::vector<uint8_t> path = config::PathBytes(text.substr(0, HeaderEnd(config)));
  if (path.empty()) return nullptr;
  for (EFI_HANDLE handle : firmware_.Protocols().ListHandles()) {
    void *devicePath = nullptr;
    void *access = nullptr;
    // A handle counts only if it carries both protocols, a device path to compare and the access
    // protocol to return.
    if (EFI_ERROR(firmware_.Protocols().HandleProtocol(handle, &gEfiDevicePathProtocolGuid, &devicePath)) ||
        EFI_ERROR(firmware_.Protocols().HandleProtocol(handle, &gEfiHiiConfigAccessProtocolGuid, &access)))
      continue;
    size_t size = PathSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(devicePath));
    // The paths must be equal byte for byte, end node included; a parent or child path does not
    // match. Testing the size first keeps the comparison within both buffers.
    if (size == path.size() && std::memcmp(devicePath, path.data(), size) == 0)
      return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(access);
  }
  return nullptr;
}

EFI_STATUS SimHiiConfigRouting::ExtractConfig(const CHAR16 *request, EFI_STRING *progress, EFI_STRING *results) {
  if (progress == nullptr || results == nullptr) return EFI_INVALID_PARAMETER;
  if (request == nullptr) return EFI_UNSUPPORTED;
  *progress = const_cast<EFI_STRING>(request);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = AccessFor(request);
  if (access == nullptr) return EFI_NOT_FOUND;
  // The driver gets the complete request, and its status, progress and results go back unchanged.
  return access->ExtractConfig(access, const_cast<EFI_STRING>(request), progress, results);
}

// Unlike in ExtractConfig, a null string is an invalid parameter here, since there is no "all"
// form to route.
EFI_STATUS SimHiiConfigRouting::RouteConfig(const CHAR16 *configuration, EFI_STRING *progress) {
  if (configuration == nullptr || progress == nullptr) return EFI_INVALID_PARAMETER;
  *progress = const_cast<EFI_STRING>(configuration);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = AccessFor(configuration);
  if (access == nullptr) return EFI_NOT_FOUND;
  return access->RouteConfig(access, const_cast<EFI_STRING>(configuration), progress);
}

}  // namespace sim
