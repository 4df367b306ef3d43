# Builds for arm64 with Debian's cross compiler (g++-aarch64-linux-gnu). With DATA1_STATIC=ON
# the program is linked against musl-dev:arm64 and is one file to copy onto a device:
#   cmake --preset static-arm64 && cmake --build --preset static-arm64
# Its tests run on this machine, so the build makes none; the cross test runs it under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
