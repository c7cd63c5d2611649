// The compiler and C library that lwIP is built with: GCC on Linux and MinGW-w64 alike.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_NO_UNISTD_H 1
#define LWIP_ERRNO_STDINCLUDE 1
#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Initial sequence numbers and ports: from the engine's random source.
uint32_t brindlex_stack_random(void);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() (brindlex_stack_random())

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) abort()
