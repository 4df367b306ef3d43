# Builds for mips (32-bit MIPS, big-endian, as OpenWrt's ath79 routers) with Debian's cross
# compiler (g++-mips-linux-gnu). Debian 12 has no musl-dev for it: the static build makes
# musl from Debian's own source package (MuslFromSource.cmake):
#   cmake --preset static-mips && cmake --build --preset static-mips
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE mips)

set(DATA1_MUSL_FROM_SOURCE ON)
