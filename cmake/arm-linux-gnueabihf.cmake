# Builds for armhf (ARMv7 with a hardware floating-point unit) with Debian's cross compiler
# (g++-arm-linux-gnueabihf); the static build links musl-dev:armhf:
#   cmake --preset static-armhf && cmake --build --preset static-armhf
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
