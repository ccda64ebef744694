/*
 * Stand-in platform SDK, CMPI 2.0 header set: the platform switch.
 * Exactly one CMPI_PLATFORM_* symbol must be defined.
 */
#ifndef _CMPIPL_H_
#define _CMPIPL_H_

#if defined(CMPI_PLATFORM_LINUX_GENERIC_GNU) + defined(CMPI_PLATFORM_HPUX_ACC) + \
        defined(CMPI_PLATFORM_AIX_RS_IBMCXX) + defined(CMPI_PLATFORM_SOLARIS_SPARC_GNU) + \
        defined(CMPI_PLATFORM_WIN32_IX86_MSVC) != 1
#  error "exactly one CMPI_PLATFORM_* symbol must be defined"
#endif

#endif /* _CMPIPL_H_ */
