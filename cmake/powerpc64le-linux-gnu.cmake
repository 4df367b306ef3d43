# Builds for ppc64el (64-bit POWER8 and later, little-endian) with Debian's cross compiler
# (g++-powerpc64le-linux-gnu); the static build links musl-dev:ppc64el:
#   cmake --preset static-ppc64el && cmake --build --preset static-ppc64el
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ppc64el)
