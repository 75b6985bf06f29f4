/*
 * Keeps the simulated firmware's calendar clock, variable store and high monotonic count in
 * memory. The clock does not tick by itself: setting it records a pair of calendar seconds and
 * firmware time, and reading it adds the firmware time elapsed since. Variables sit in one vector
 * whose order drives enumeration, and SetVariable finishes its checks before it changes that
 * vector. SaveStore turns the non-volatile variables and the count into a checksummed byte image,
 * and LoadStore replaces the store from such an image as a reboot would. Once boot services have
 * exited, the service calls hide variables without runtime access and narrow what may be written.
 */
#include "sim/SimRuntime.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/SimEvents.h"

namespace sim {
namespace {

// ---- Calendar ----------------------------------------------------------------

constexpr UINT64 kTicksPerSecond = 10'000'000;  // Events().Now() runs in 100 ns units

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of its year; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // An era is 400 years. The -399 makes the division round down for negative years, which keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61, 92 and so on. 1 June gives month 3 and so day 92 of the year.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days separate 1 March of year 0 from the 1970
  // epoch. For 1 June 2024, era 5 and doe 8858 give 730485 + 8858 - 719468 = 19875.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: it shifts the epoch back to 1 March of year 0, splits off the era,
// then finds year, day of year and month in March-based form before turning them back.
void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. For doe 1460, the first leap
  // day of an era, (1460 - 1) / 365 is 3, where a plain division would already give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula above: day 92 gives (460 + 2) / 153 = 3, which becomes June, day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// The month must be 1 to 12, since it indexes the table unchecked.
unsigned DaysInMonth(unsigned year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool IsValidTime(const EFI_TIME &t) {
  // The month has to be checked before the day, because DaysInMonth indexes its table with it.
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  if (t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999'999'999) return false;
  // The unspecified marker lies outside the range of -1440 to 1440 minutes, so it has to be let
  // through separately.
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  return (t.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

// Takes the fields as they stand: time zone, daylight and nanoseconds do not enter the result, so
// the seconds count local time.
int64_t SecondsOf(const EFI_TIME &t) {
  return DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

// ---- Variables -----------------------------------------------------------------

constexpr UINT32 kDefinedAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE |
                                      EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr UINT32 kHardwareErrorAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kHardwareErrorVariableGuid = {
    0x414E6BDD, 0xE47B, 0x47cc, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
// Names are bounded by the largest variable; a name with no terminator
// within this many characters is refused rather than read further.
constexpr size_t kMaxNameChars = SimRuntime::kMaxVariableBytes / sizeof(CHAR16);

struct Variable {
  std::u16string Name;  // without its terminator
  EFI_GUID Guid;
  UINT32 Attributes;    // as set, without EFI_VARIABLE_APPEND_WRITE
  std::vector<uint8_t> Data;

  UINT64 StoreBytes() const { return StoreBytesFor(Name.size(), Data.size()); }
  // Cost of a variable against the quotas, terminator included. It is static so that a write can
  // be priced before anything is built: 4 characters and 10 data bytes cost the overhead plus 10 +
  // 10.
  static UINT64 StoreBytesFor(size_t nameChars, size_t dataBytes) {
    return SimRuntime::kVariableOverheadBytes + (UINT64(nameChars) + 1) * sizeof(CHAR16) + dataBytes;
  }
};

// Length of a terminated name, or false if no terminator within limit characters.
bool NameLength(const CHAR16 *name, size_t limit, size_t *length) {
  // Tests the limit before each read, so at most limit characters are touched; a limit of 0 reads
  // nothing and fails.
  for (size_t i = 0; i < limit; ++i) {
    if (name[i] == 0) {
      *length = i;
      return true;
    }
  }
  return false;
}

// Attribute rules common to SetVariable and QueryVariableInfo (attributes
// non-zero). This store has no authenticated variables: the deprecated
// AUTHENTICATED_WRITE_ACCESS is EFI_UNSUPPORTED as UEFI asks; time-based
// and enhanced authentication are combinations it cannot accept.
EFI_STATUS CheckAttributes(UINT32 attributes) {
  // The order decides the status: an undefined bit wins over the deprecated one, and the
  // deprecated one over a missing boot service bit.
  if ((attributes & ~kDefinedAttributes) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  if ((attributes & (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS)) !=
      0)
    return EFI_INVALID_PARAMETER;
  // Every variable is visible to boot services; runtime access adds to that.
  if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
      (attributes & kHardwareErrorAttributes) != kHardwareErrorAttributes)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// ---- Store image -----------------------------------------------------------------

constexpr UINT32 kStoreMagic = SignatureOf('v', 's', 't', 'r');
constexpr UINT32 kStoreVersion = 1;
constexpr size_t kImageHeaderBytes = 16;  // magic, version, count, high monotonic count
// A 16-byte GUID followed by three 32-bit numbers; SaveStore and LoadStore both depend on this
// order.
constexpr size_t kRecordHeaderBytes = 28;  // guid, attributes, name characters, data bytes
constexpr size_t kChecksumBytes = 4;

// Writes the low byte first whatever the host's byte order; Get32 reads it back the same way.
void Put32(std::vector<uint8_t> &out, UINT32 value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
UINT32 Get32(const uint8_t *p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }

}  // namespace

struct SimRuntime::Impl {
  explicit Impl(Firmware &firmware) : fw(firmware), capacity(firmware.Options().VariableStoreBytes) {}

  Firmware &fw;
  // Applies to volatile and non-volatile variables separately, as Used counts each kind on its
  // own.
  const UINT64 capacity;

  // The clock: calendar seconds at the instant baseNow of the firmware clock.
  int64_t baseSeconds = 0;
  UINT64 baseNow = 0;
  INT16 timeZone = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 daylight = 0;

  std::vector<Variable> variables;  // in creation order: the enumeration order
  UINT32 highCount = 0;
  // Writes still to fail with failStatus; WriteFails counts it down.
  unsigned failWrites = 0;
  EFI_STATUS failStatus = EFI_DEVICE_ERROR;

  bool AtRuntime() const { return fw.BootServicesExited(); }
  bool Visible(const Variable &v) const { return !AtRuntime() || (v.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0; }

  // Index of the variable, visible or not, or -1.
  ptrdiff_t Find(const CHAR16 *name, size_t length, const EFI_GUID &guid) const {
    // Comparing lengths first keeps memcmp within both names. Hidden variables are found too, so
    // callers must apply Visible themselves, and an index holds only until the vector changes.
    for (size_t i = 0; i < variables.size(); ++i) {
      const Variable &v = variables[i];
      if (v.Name.size() == length && EfiGuidEqual(v.Guid, guid) &&
          std::memcmp(v.Name.data(), name, length * sizeof(CHAR16)) == 0)
        return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }

  UINT64 Used(bool nonVolatile) const {
    UINT64 used = 0;
    for (const Variable &v : variables)
      if (((v.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nonVolatile) used += v.StoreBytes();
    return used;
  }

  // Both base values must change together, or time elapsed before the call would be added to the
  // new time. Nothing is validated here.
  void SetClock(const EFI_TIME &t) {
    baseSeconds = SecondsOf(t);
    baseNow = fw.Events().Now();
    timeZone = t.TimeZone;
    daylight = t.Daylight;
  }

  // The flash write of SetVariable: fails when a test asked for it.
  bool WriteFails(EFI_STATUS *status) {
    // Each call that reports a failure uses one up. SetVariable asks only after its own checks, so
    // a refused request does not consume a planned failure.
    if (failWrites == 0) return false;
    --failWrites;
    *status = failStatus;
    return true;
  }
};

// Starts from a fixed time, so the clock of a new instance does not depend on the host's.
SimRuntime::SimRuntime(Firmware &firmware) : firmware_(firmware), impl_(new Impl(firmware)) {
  EFI_TIME start{};
  start.Year = 2024;
  start.Month = 6;
  start.Day = 1;
  start.Hour = 12;
  start.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  impl_->SetClock(start);
}

SimRuntime::~SimRuntime() { delete impl_; }

// ---- Time ----------------------------------------------------------------------

EFI_STATUS SimRuntime::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  const Impl &m = *impl_;
  // The division drops the fraction, so time moves in whole seconds, counted from the moment the
  // clock was set.
  int64_t seconds = m.baseSeconds + static_cast<int64_t>((firmware_.Events().Now() - m.baseNow) / kTicksPerSecond);
  // For -1 second the quotient is 0 and the remainder negative, so days becomes -1 and inDay
  // 86399, which reads as 23:59:59 of the day before.
  int64_t days = seconds / 86400 - (seconds % 86400 < 0);  // floor: times before 1970 are valid
  int64_t inDay = seconds - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  *time = EFI_TIME{};
  time->Year = static_cast<UINT16>(year);
  time->Month = static_cast<UINT8>(month);
  time->Day = static_cast<UINT8>(day);
  time->Hour = static_cast<UINT8>(inDay / 3600);
  time->Minute = static_cast<UINT8>(inDay / 60 % 60);
  time->Second = static_cast<UINT8>(inDay % 60);
  time->TimeZone = m.timeZone;
  time->Daylight = m.daylight;
  if (capabilities != nullptr) {
    // A PC-style RTC: whole seconds, 50 ppm, setting clears what is below a second.
    capabilities->Resolution = 1;
    capabilities->Accuracy = 50'000'000;
    capabilities->SetsToZero = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SimRuntime::SetTime(EFI_TIME *time) {
  if (time == nullptr || !IsValidTime(*time)) return EFI_INVALID_PARAMETER;
  impl_->SetClock(*time);
  return EFI_SUCCESS;
}

// Skips the IsValidTime check that SetTime makes, so the caller answers for the fields.
void SimRuntime::SetClock(const EFI_TIME &time) { impl_->SetClock(time); }

// Increments before handing out, so a new store gives 1 first.
EFI_STATUS SimRuntime::GetNextHighMonotonicCount(UINT32 *highCount) {
  if (highCount == nullptr) return EFI_INVALID_PARAMETER;
  *highCount = ++impl_->highCount;
  return EFI_SUCCESS;
}

// ---- Variables ------------------------------------------------------------------

EFI_STATUS SimRuntime::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                   void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  size_t length;
  // An empty or unterminated name cannot be stored, so a lookup reports it as not found, whereas
  // SetVariable calls it invalid.
  if (name[0] == 0 || !NameLength(name, kMaxNameChars, &length)) return EFI_NOT_FOUND;
  ptrdiff_t index = impl_->Find(name, length, *guid);
  if (index < 0 || !impl_->Visible(impl_->variables[index])) return EFI_NOT_FOUND;
  const Variable &v = impl_->variables[index];
  // Set before the size check, so a caller whose buffer is too small still learns the attributes.
  if (attributes != nullptr) *attributes = v.Attributes;
  // The size check comes before the null check so that a caller can ask for the size with a null
  // buffer and size 0. Stored data is not empty, so such a query always ends here.
  if (*dataSize < v.Data.size()) {
    *dataSize = v.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v.Data.data(), v.Data.size());
  *dataSize = v.Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS SimRuntime::GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const Impl &m = *impl_;
  size_t length;
  // The search for the terminator is bounded by the caller's own buffer, so a size of 0 is refused
  // even at the start of an enumeration.
  if (!NameLength(name, *nameSize / sizeof(CHAR16), &length)) return EFI_INVALID_PARAMETER;
  size_t next = 0;
  // An empty name starts the enumeration and leaves the GUID unread. Otherwise the search resumes
  // after the named variable, which must still exist: deleting it between calls makes the next
  // call fail.
  if (length != 0) {
    ptrdiff_t index = m.Find(name, length, *guid);
    if (index < 0 || !m.Visible(m.variables[index])) return EFI_INVALID_PARAMETER;
    next = static_cast<size_t>(index) + 1;
  }
  while (next < m.variables.size() && !m.Visible(m.variables[next])) ++next;
  if (next == m.variables.size()) return EFI_NOT_FOUND;
  const Variable &v = m.variables[next];
  UINTN needed = (v.Name.size() + 1) * sizeof(CHAR16);
  // Name and GUID are still untouched here, so the caller can retry from the same position, with
  // its current name copied into a larger buffer.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.Name.c_str(), needed);
  *guid = v.Guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS SimRuntime::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                   const void *data) {
  Impl &m = *impl_;
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  size_t length;
  if (!NameLength(name, kMaxNameChars, &length)) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != 0) {
    EFI_STATUS status = CheckAttributes(attributes);
    if (EFI_ERROR(status)) return status;
    // A name shorter than eight characters yields a shorter prefix and fails the comparison too.
    if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
        (!EfiGuidEqual(*guid, kHardwareErrorVariableGuid) || std::u16string_view(name, length).substr(0, 8) != u"HwErrRec"))
      return EFI_INVALID_PARAMETER;
  }
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append describes the request, not the variable. Stripping it lets an append match the
  // attributes stored earlier.
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // After ExitBootServices only non-volatile runtime variables can be written.
  if (m.AtRuntime() && attributes != 0 &&
      (stored & (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE)) !=
          (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE))
    return EFI_INVALID_PARAMETER;
  // dataSize is tested alone first so that the sum in StoreBytesFor cannot overflow.
  if (dataSize > kMaxVariableBytes || Variable::StoreBytesFor(length, dataSize) > kMaxVariableBytes)
    return EFI_INVALID_PARAMETER;

  ptrdiff_t index = m.Find(name, length, *guid);
  // Points into the vector, so it must not be used after the erase or push_back below.
  Variable *existing = index < 0 ? nullptr : &m.variables[index];
  if (existing != nullptr && m.AtRuntime()) {
    if (!m.Visible(*existing)) return EFI_INVALID_PARAMETER;
    // Also stops deletion with attributes 0, which the runtime check above lets pass.
    if ((existing->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_WRITE_PROTECTED;
  }
  // Attributes of an existing variable cannot change (only deletion by
  // attributes 0 ignores them).
  if (existing != nullptr && attributes != 0 && stored != existing->Attributes) return EFI_INVALID_PARAMETER;

  EFI_STATUS status;
  // Writing no data deletes as well, but unlike attributes 0 it has already had to match the
  // stored attributes.
  if (attributes == 0 || (dataSize == 0 && !append)) {  // deletion
    if (existing == nullptr) return EFI_NOT_FOUND;
    if (m.WriteFails(&status)) return status;
    m.variables.erase(m.variables.begin() + index);
    return EFI_SUCCESS;
  }
  if (append && dataSize == 0) return EFI_SUCCESS;  // appending nothing changes nothing

  const auto *bytes = static_cast<const uint8_t *>(data);
  // Appending to a variable that does not exist creates it, so only the new bytes count then.
  size_t newDataBytes = dataSize + (append && existing != nullptr ? existing->Data.size() : 0);
  if (Variable::StoreBytesFor(length, newDataBytes) > kMaxVariableBytes) return EFI_INVALID_PARAMETER;
  bool nonVolatile = (stored & EFI_VARIABLE_NON_VOLATILE) != 0;
  // A replacement gives back its old space first: with capacity 1000, 900 used and an old size of
  // 300, a new size of 350 makes 950 and fits. The subtraction cannot wrap, because the attribute
  // check above ensures that the old variable belongs to this same pool.
  UINT64 used = m.Used(nonVolatile) - (existing != nullptr ? existing->StoreBytes() : 0);
  if (used + Variable::StoreBytesFor(length, newDataBytes) > m.capacity) return EFI_OUT_OF_RESOURCES;
  // Last step before the change, so an injected failure leaves the variable as it was.
  if (m.WriteFails(&status)) return status;

  if (existing == nullptr) {
    m.variables.push_back(Variable{std::u16string(name, length), *guid, stored, std::vector<uint8_t>(bytes, bytes + dataSize)});
  } else if (append) {
    existing->Data.insert(existing->Data.end(), bytes, bytes + dataSize);
  } else {
    existing->Data.assign(bytes, bytes + dataSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SimRuntime::QueryVariableInfo(UINT32 attributes, UINT64 *maxStorage, UINT64 *remaining,
                                         UINT64 *maxVariable) {
  if (maxStorage == nullptr || remaining == nullptr || maxVariable == nullptr || attributes == 0)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckAttributes(attributes);
  if (EFI_ERROR(status)) return status;
  if ((attributes & EFI_VARIABLE_APPEND_WRITE) != 0) return EFI_INVALID_PARAMETER;
  if (impl_->AtRuntime() && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  // Each pool is held within the capacity by SetVariable and LoadStore, so the remainder below
  // cannot go negative. The largest size reported still has to cover the name and its terminator
  // as well as the data.
  UINT64 used = impl_->Used((attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  *maxStorage = impl_->capacity;
  *remaining = impl_->capacity - used;
  *maxVariable = kMaxVariableBytes - kVariableOverheadBytes;
  return EFI_SUCCESS;
}

// ---- Test control -----------------------------------------------------------------

std::vector<uint8_t> SimRuntime::SaveStore() const {
  std::vector<uint8_t> image;
  UINT32 count = 0;
  // Must use the same filter as the loop below, since LoadStore reads exactly this many records
  // and then expects the checksum.
  for (const Variable &v : impl_->variables) count += (v.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  Put32(image, kStoreMagic);
  Put32(image, kStoreVersion);
  Put32(image, count);
  Put32(image, impl_->highCount);
  for (const Variable &v : impl_->variables) {
    if ((v.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    // GUID and name are copied as they lie in memory, unlike the numbers. A 4-character name with
    // 10 data bytes takes 28 + 8 + 10 = 46 bytes, so an image holding only that variable has 66.
    const auto *guid = reinterpret_cast<const uint8_t *>(&v.Guid);
    image.insert(image.end(), guid, guid + sizeof(EFI_GUID));
    Put32(image, v.Attributes);
    Put32(image, static_cast<UINT32>(v.Name.size()));
    Put32(image, static_cast<UINT32>(v.Data.size()));
    const auto *name = reinterpret_cast<const uint8_t *>(v.Name.data());
    image.insert(image.end(), name, name + v.Name.size() * sizeof(CHAR16));
    image.insert(image.end(), v.Data.begin(), v.Data.end());
  }
  // The checksum is computed before its own bytes are appended, so it covers all that precedes
  // them.
  Put32(image, Crc32(image.data(), image.size()));
  return image;
}

bool SimRuntime::LoadStore(const std::vector<uint8_t> &image) {
  Impl &m = *impl_;
  // Since this comes first, a rejected image leaves the store empty, while the high count keeps
  // its value.
  m.variables.clear();  // a reboot: volatile variables are gone either way

  // The image is untrusted: checksum first, then every length before its field.
  if (image.size() < kImageHeaderBytes + kChecksumBytes) return false;
  size_t end = image.size() - kChecksumBytes;
  if (Crc32(image.data(), end) != Get32(image.data() + end)) return false;
  const uint8_t *p = image.data();
  if (Get32(p) != kStoreMagic || Get32(p + 4) != kStoreVersion) return false;
  UINT32 count = Get32(p + 8);
  UINT32 highCount = Get32(p + 12);
  // Records gather here and reach the store only once the whole image has passed.
  std::vector<Variable> loaded;
  UINT64 used = 0;
  size_t at = kImageHeaderBytes;
  for (UINT32 i = 0; i < count; ++i) {
    // at does not pass end, because it advances only over bytes already checked; the unsigned
    // difference therefore cannot wrap.
    if (end - at < kRecordHeaderBytes) return false;
    Variable v;
    std::memcpy(&v.Guid, p + at, sizeof(EFI_GUID));
    v.Attributes = Get32(p + at + 16);
    // Widened to 64 bits so that the size sums below cannot overflow.
    UINT64 nameChars = Get32(p + at + 20);
    UINT64 dataBytes = Get32(p + at + 24);
    at += kRecordHeaderBytes;
    if (nameChars == 0 || nameChars > kMaxNameChars || dataBytes == 0 ||
        Variable::StoreBytesFor(nameChars, dataBytes) > kMaxVariableBytes)
      return false;
    if (end - at < nameChars * sizeof(CHAR16) + dataBytes) return false;
    if (EFI_ERROR(CheckAttributes(v.Attributes)) || (v.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 ||
        (v.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0)
      return false;
    v.Name.resize(nameChars);
    std::memcpy(v.Name.data(), p + at, nameChars * sizeof(CHAR16));
    at += nameChars * sizeof(CHAR16);
    // Lookups stop at the first terminator, so a name containing one could not be found again.
    if (v.Name.find(u'\0') != std::u16string::npos) return false;
    v.Data.assign(p + at, p + at + dataBytes);
    at += dataBytes;
    used += v.StoreBytes();
    // Find returns the first match, so a second variable with the same name and GUID would be out
    // of reach.
    for (const Variable &other : loaded)
      if (other.Name == v.Name && EfiGuidEqual(other.Guid, v.Guid)) return false;
    loaded.push_back(std::move(v));
  }
  // Bytes left over after the last record make the image invalid, as does a total above this
  // instance's capacity.
  if (at != end || used > m.capacity) return false;
  m.variables = std::move(loaded);
  // A saved count of 5 becomes 6 here, and the next GetNextHighMonotonicCount returns 7.
  m.highCount = highCount + 1;  // the high count moves on with every boot
  return true;
}

// Changes the stored byte directly, past attributes, runtime visibility and planned write
// failures. Applying the same mask twice restores the byte.
bool SimRuntime::CorruptVariable(const CHAR16 *name, const EFI_GUID &guid, size_t offset, uint8_t xorMask) {
  size_t length;
  if (name == nullptr || !NameLength(name, kMaxNameChars, &length)) return false;
  ptrdiff_t index = impl_->Find(name, length, guid);
  if (index < 0 || offset >= impl_->variables[index].Data.size()) return false;
  impl_->variables[index].Data[offset] ^= xorMask;
  return true;
}

// Replaces any earlier plan rather than adding to it. Deletions count as writes, while appending
// nothing does not.
void SimRuntime::FailSetVariable(unsigned count, EFI_STATUS status) {
  impl_->failWrites = count;
  impl_->failStatus = status;
}

void SimRuntime::ClearSetVariableFaults() { impl_->failWrites = 0; }

// Counts volatile variables and those hidden at runtime too.
size_t SimRuntime::VariableCount() const { return impl_->variables.size(); }

}  // namespace sim
