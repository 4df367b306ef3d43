# Builds for i386 with Debian's cross compiler (g++-i686-linux-gnu), whose code and
# musl-dev:i386 need an i686 (cmov); the static build links musl-dev:i386:
#   cmake --preset static-i386 && cmake --build --preset static-i386
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
