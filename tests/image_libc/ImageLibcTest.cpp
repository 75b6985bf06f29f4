// The images' C functions against the host's C library: same results, no
// byte touched outside the range, no read past the bounds they are given.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
void *ImageMemcpy(void *destination, const void *source, size_t length);
void *ImageMemmove(void *destination, const void *source, size_t length);
void *ImageMemset(void *buffer, int value, size_t length);
int ImageMemcmp(const void *a, const void *b, size_t length);
void *ImageMemchr(const void *buffer, int value, size_t length);
size_t ImageStrlen(const char *string);
size_t ImageStrnlen(const char *string, size_t limit);
char *ImageStrchr(const char *string, int character);
char *ImageStrrchr(const char *string, int character);
unsigned long ImageStrtoul(const char *string, char **end, int base);
}

namespace {

std::vector<uint8_t> Numbered(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Every length up to a few hundred, then a page and more at every length
// modulo the two-word round of the copy loops.
std::vector<size_t> CopyLengths() {
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  for (size_t extra = 0; extra < 16; ++extra) lengths.push_back(4096 + extra);
  lengths.push_back(8191);
  return lengths;
}
constexpr size_t kMostCopied = 8191;
constexpr uint8_t kGuardByte = 0xaa;
constexpr size_t kGuard = 24;  // guard bytes checked on each side of a destination

// Marks everything of an 8-byte-aligned block outside [from, to) unreadable
// to AddressSanitizer while it lives. The sanitizer tracks 8-byte granules
// and can mark only a granule's tail, so the bytes of `from`'s granule
// before it stay readable: an over-read there is not seen, one into any
// other word is.
class Fence {
 public:
  Fence(const uint8_t *block, size_t size, const uint8_t *from, const uint8_t *to) : block_(block), size_(size) {
    const auto *granule = block + ((from - block) & ~size_t(7));
    ASAN_POISON_MEMORY_REGION(block, size_t(granule - block));
    ASAN_POISON_MEMORY_REGION(to, size_t(block + size - to));
  }
  ~Fence() { ASAN_UNPOISON_MEMORY_REGION(block_, size_); }
  Fence(const Fence &) = delete;
  Fence &operator=(const Fence &) = delete;

 private:
  const uint8_t *block_;
  size_t size_;
};

// The first byte of `actual` that differs from `expected`, as a message.
::testing::AssertionResult SameBytes(const uint8_t *actual, const uint8_t *expected, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (actual[i] != expected[i])
      return ::testing::AssertionFailure() << "byte " << i << " is " << int(actual[i]) << ", not " << int(expected[i]);
  return ::testing::AssertionSuccess();
}

// Every alignment of source and destination against a byte-by-byte copy;
// the guard bytes on both sides of the destination stay as they were.
TEST(ImageMemoryTest, MemcpyCopiesExactlyTheRangeAtAnyAlignment) {
  const std::vector<uint8_t> source = Numbered(16 + kMostCopied + 1, 1);  // a multiple of 8 long
  // The destination at `to` modulo 16, guards before and after it.
  constexpr size_t kFront = 32;
  static_assert(kFront >= kGuard && kFront % 16 == 0);
  std::vector<uint8_t> buffer(kFront + 16 + kMostCopied + kGuard), expected(buffer.size(), kGuardByte);
  for (size_t length : CopyLengths())
    for (size_t from = 0; from < 16; ++from)
      for (size_t to = kFront; to < kFront + 16; ++to) {
        const size_t checked = to + length + kGuard;
        std::fill_n(buffer.begin(), checked, kGuardByte);
        for (size_t i = 0; i < length; ++i) expected[to + i] = source[from + i];
        void *result;
        {
          Fence fence(source.data(), source.size(), source.data() + from, source.data() + from + length);
          result = ImageMemcpy(buffer.data() + to, source.data() + from, length);
        }
        ASSERT_EQ(result, buffer.data() + to);
        ASSERT_TRUE(SameBytes(buffer.data(), expected.data(), checked))
            << "from " << from << " to " << to << " length " << length;
        std::fill_n(expected.begin(), checked, kGuardByte);
      }
}

// Source and destination overlapping by less than a word, by less than a
// two-word round and by more, both ways, at every alignment of the source.
TEST(ImageMemoryTest, MemmoveHandlesOverlapInBothDirections) {
  constexpr int kMostShift = 24;
  constexpr size_t kBase = 32;  // room below the lowest destination
  const std::vector<uint8_t> pattern = Numbered(kBase + 16 + kMostShift + kMostCopied + 9, 3);  // a multiple of 8 long
  std::vector<uint8_t> buffer(pattern.size()), expected(pattern.size());
  for (size_t length : CopyLengths())
    for (int shift = -kMostShift; shift <= kMostShift; ++shift)
      for (size_t start = kBase; start < kBase + 16; ++start) {
        const size_t target = start + shift;
        const size_t low = std::min(start, target), high = std::max(start, target) + length;
        std::copy(pattern.begin(), pattern.begin() + high + 8, buffer.begin());
        std::copy(pattern.begin(), pattern.begin() + high + 8, expected.begin());
        std::vector<uint8_t> moved(pattern.begin() + start, pattern.begin() + start + length);
        std::copy(moved.begin(), moved.end(), expected.begin() + target);
        void *result;
        {
          Fence fence(buffer.data(), buffer.size(), buffer.data() + low, buffer.data() + high);
          result = ImageMemmove(buffer.data() + target, buffer.data() + start, length);
        }
        ASSERT_EQ(result, buffer.data() + target);
        ASSERT_TRUE(SameBytes(buffer.data(), expected.data(), high + 8))
            << "shift " << shift << " start " << start << " length " << length;
      }
}

TEST(ImageMemoryTest, MemsetFillsTheRangeWithTheLowByte) {
  for (size_t at = 0; at < 16; ++at)
    for (size_t length = 0; length <= 80; ++length) {
      std::vector<uint8_t> buffer(112, 0xaa), expected(112, 0xaa);
      std::memset(expected.data() + at, 0x5c, length);
      ASSERT_EQ(ImageMemset(buffer.data() + at, 0x15c, length), buffer.data() + at);
      ASSERT_EQ(buffer, expected) << "at " << at << " length " << length;
    }
}

TEST(ImageMemoryTest, MemcmpComparesAsUnsignedBytes) {
  struct Case {
    const char *a, *b;
    size_t length;
    int sign;
  };
  const Case cases[] = {
      {"abc", "abc", 3, 0}, {"abd", "abc", 3, 1}, {"abc", "abd", 3, -1}, {"\x80", "\x01", 1, 1},
      {"\x01", "\xff", 1, -1}, {"abX", "abY", 2, 0}, {"x", "y", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int result = ImageMemcmp(c.a, c.b, c.length);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

TEST(ImageMemoryTest, MemchrFindsTheFirstMatchWithinTheLength) {
  // Exactly sized on the heap: a read past the length is a sanitizer error.
  const char text[] = {'n', 'o', 'A', 'd', 'A'};
  auto buffer = std::make_unique<char[]>(sizeof text);
  std::memcpy(buffer.get(), text, sizeof text);
  EXPECT_EQ(ImageMemchr(buffer.get(), 'A', sizeof text), buffer.get() + 2);
  EXPECT_EQ(ImageMemchr(buffer.get(), 0x141, sizeof text), buffer.get() + 2);  // the value is taken as a byte
  EXPECT_EQ(ImageMemchr(buffer.get(), 'A', 2), nullptr);
  EXPECT_EQ(ImageMemchr(buffer.get(), 'z', sizeof text), nullptr);
  EXPECT_EQ(ImageMemchr(buffer.get(), 'n', 0), nullptr);
}

TEST(ImageStringTest, LengthsStopAtTheTerminatorOrTheLimit) {
  EXPECT_EQ(ImageStrlen(""), 0u);
  EXPECT_EQ(ImageStrlen("device-tree"), 11u);
  auto unterminated = std::make_unique<char[]>(4);
  std::memcpy(unterminated.get(), "abcd", 4);
  EXPECT_EQ(ImageStrnlen(unterminated.get(), 4), 4u);
  EXPECT_EQ(ImageStrnlen(unterminated.get(), 2), 2u);
  EXPECT_EQ(ImageStrnlen("ab", 10), 2u);
  EXPECT_EQ(ImageStrnlen("ab", 0), 0u);
}

TEST(ImageStringTest, StrchrAndStrrchrFindFirstAndLast) {
  const char *path = "/soc/uart@9000000";
  EXPECT_EQ(ImageStrchr(path, '/'), path);
  EXPECT_EQ(ImageStrrchr(path, '/'), path + 4);
  EXPECT_EQ(ImageStrchr(path, '@'), path + 9);
  EXPECT_EQ(ImageStrchr(path, '#'), nullptr);
  EXPECT_EQ(ImageStrrchr(path, '#'), nullptr);
  EXPECT_EQ(ImageStrchr(path, '\0'), path + std::strlen(path));
  EXPECT_EQ(ImageStrrchr(path, '\0'), path + std::strlen(path));
  const char *accented = "caf\xe9";
  EXPECT_EQ(ImageStrchr(accented, 0xe9), accented + 3);
  EXPECT_EQ(ImageStrrchr(accented, static_cast<char>(0xe9)), accented + 3);
}

// Value and end pointer as the host's strtoul gives them (errno aside).
TEST(ImageStrtoulTest, MatchesTheCLibrary) {
  const char *inputs[] = {
      "0",        "42",         "  \t\n42x", "+7",          "-1",         "-0",
      "0x1f",     "0X1F",       "0x",        "0xg",         "0x 1",       "017",
      "08",       "0",          "z",         "",            "   ",        "+",
      "-",        "1_2",        "007",       "0x0000000000000000000000001",
      "18446744073709551615",   "18446744073709551616",     "99999999999999999999999",
      "-18446744073709551615",  "-18446744073709551616",    "ffffffffffffffff",
      "10000000000000000",      "1111",      "Zz",          "12345678",   "0b101",
  };
  const int bases[] = {0, 2, 8, 10, 16, 36};
  for (const char *input : inputs)
    for (int base : bases) {
      SCOPED_TRACE(std::string("\"") + input + "\" base " + std::to_string(base));
      char *hostEnd = nullptr;
      char *ourEnd = nullptr;
      unsigned long host = std::strtoul(input, &hostEnd, base);
      unsigned long ours = ImageStrtoul(input, &ourEnd, base);
      EXPECT_EQ(ours, host);
      EXPECT_EQ(ourEnd - input, hostEnd - input);
    }
}

TEST(ImageStrtoulTest, InvalidBaseConvertsNothing) {
  const char *input = "123";
  for (int base : {-1, 1, 37}) {
    char *end = nullptr;
    EXPECT_EQ(ImageStrtoul(input, &end, base), 0u);
    EXPECT_EQ(end, input);
  }
}

TEST(ImageStrtoulTest, EndPointerIsOptional) {
  EXPECT_EQ(ImageStrtoul("0x10", nullptr, 0), 16u);
  EXPECT_EQ(ImageStrtoul("junk", nullptr, 10), 0u);
}

}  // namespace
