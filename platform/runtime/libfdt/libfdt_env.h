/* libfdt's environment for the images: the integer types, byte order
 * conversions and C functions that libfdt.h expects, with no hosted header.
 * Only the image build puts this directory on the include path, ahead of
 * libfdt's headers; the host build uses Debian's own libfdt_env.h. The C
 * functions are defined by platform/runtime/libc. */
#ifndef LIBFDT_ENV_H
#define LIBFDT_ENV_H

#include <stddef.h>
#include <stdint.h>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the images are little-endian; the device tree is big-endian"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Device-tree cells, stored big-endian. */
typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

static inline uint16_t fdt16_to_cpu(fdt16_t x) { return __builtin_bswap16(x); }
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return __builtin_bswap16(x); }
static inline uint32_t fdt32_to_cpu(fdt32_t x) { return __builtin_bswap32(x); }
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return __builtin_bswap32(x); }
static inline uint64_t fdt64_to_cpu(fdt64_t x) { return __builtin_bswap64(x); }
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return __builtin_bswap64(x); }

void *memcpy(void *destination, const void *source, size_t length);
void *memmove(void *destination, const void *source, size_t length);
void *memset(void *buffer, int value, size_t length);
int memcmp(const void *a, const void *b, size_t length);
void *memchr(const void *buffer, int value, size_t length);
size_t strlen(const char *string);
size_t strnlen(const char *string, size_t limit);
char *strchr(const char *string, int character);
char *strrchr(const char *string, int character);
unsigned long strtoul(const char *string, char **end, int base);

#ifdef __cplusplus
}
#endif

#endif /* LIBFDT_ENV_H */
