# Builds for mipsel (32-bit MIPS, little-endian) with Debian's cross compiler
# (g++-mipsel-linux-gnu); the static build links musl-dev:mipsel where it is installed.
# Debian 13 has no mipsel architecture, so no musl-dev:mipsel: there the static build makes
# musl from Debian's own source package (MuslFromSource.cmake), as for mips.
#   cmake --preset static-mipsel && cmake --build --preset static-mipsel
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE mipsel)

if(NOT EXISTS /usr/lib/mipsel-linux-musl/libc.a)
	set(DATA1_MUSL_FROM_SOURCE ON)
endif()
