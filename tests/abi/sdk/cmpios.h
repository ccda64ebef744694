/*
 * Stand-in platform SDK, CMPI 2.0 header set: operating-system types, the
 * export attribute and the thread-function calling convention.
 */
#ifndef _CMPIOS_H_
#define _CMPIOS_H_

#include "cmpipl.h"

#include <stdlib.h>

#define CMPI_THREAD_RETURN void *
#define CMPI_THREAD_TYPE void *
#define CMPI_MUTEX_TYPE void *
#define CMPI_COND_TYPE void *

#if defined(CMPI_PLATFORM_LINUX_GENERIC_GNU)
#  define CMPI_THREAD_CDECL
#  define CMPI_THREAD_KEY_TYPE unsigned long
#  if defined(__GNUC__) && __GNUC__ >= 4
#    define CMPI_EXPORT __attribute__((visibility("default")))
#  else
#    define CMPI_EXPORT
#  endif
#else
#  error "this stand-in SDK knows only CMPI_PLATFORM_LINUX_GENERIC_GNU"
#endif

#endif /* _CMPIOS_H_ */
