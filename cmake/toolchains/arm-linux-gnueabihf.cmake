# 32-bit ARM, hard float (the controller's CPU class), with Debian's cross
# compiler and the multiarch :armhf packages (iniparser, GoogleTest).
# Built programs run through qemu-arm, so ctest and test discovery work on
# the workstation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CORVEX_ARM_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${CORVEX_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORVEX_ARM_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVEX_ARM_TRIPLET})

# Multiarch: ARM libraries live in /usr/lib/arm-linux-gnueabihf, beside the
# workstation's own; never link one of those.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)
# pkg-config (which FindCURL asks first) reads the ARM packages' files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CORVEX_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH /usr/${CORVEX_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Programs run against the multiarch ARM runtime (libc6:armhf, libstdc++6:armhf
# under /lib/arm-linux-gnueabihf), the same one binfmt_misc hands the ARM
# programs they start to; under qemu-arm 7.2 the cross compiler's own runtime
# (-L /usr/arm-linux-gnueabihf) faults in every pthread_create.
find_program(CORVEX_QEMU_ARM qemu-arm)
if(CORVEX_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVEX_QEMU_ARM} -L /)
endif()
