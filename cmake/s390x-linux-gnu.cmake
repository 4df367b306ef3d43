# Builds for s390x (64-bit, big-endian) with Debian's cross compiler (g++-s390x-linux-gnu);
# the static build links musl-dev:s390x:
#   cmake --preset static-s390x && cmake --build --preset static-s390x
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)
