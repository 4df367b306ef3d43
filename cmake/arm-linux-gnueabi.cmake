# Builds for armel (ARMv5TE and later, floating point in software, so ARMv6 boards such as
# the first Raspberry Pi too) with Debian's cross compiler (g++-arm-linux-gnueabi); the
# static build links musl-dev:armel:
#   cmake --preset static-armel && cmake --build --preset static-armel
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
