# Cross build for 32-bit ARM Linux controllers (armhf) with Debian's cross toolchain and multiarch
# libraries: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake. Programs built for the target (the tests
# and gtest's test discovery) run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BRISA_TARGET_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${BRISA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BRISA_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BRISA_TARGET_TRIPLE})

# Headers and libraries of the target only (the cross toolchain's own tree and the multiarch ones);
# programs that run during the build (python3, ...) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${BRISA_TARGET_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FindOpenSSL asks it for hints) reads the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${BRISA_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# GCC's notes on the parameter passing changed in GCC 7.1 concern code built by older compilers.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# The target's loader and libraries are Debian's multiarch ones (libc6:armhf, libstdc++6:armhf, ...), found
# where a controller has them; no -L: the cross toolchain's own loader would run the multiarch libc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
