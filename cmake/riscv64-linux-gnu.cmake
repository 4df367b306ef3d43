# Builds for riscv64 with Debian's cross compiler (g++-riscv64-linux-gnu). Debian 12 has no
# musl-dev for it: the static build makes musl from Debian's own source package
# (MuslFromSource.cmake):
#   cmake --preset static-riscv64 && cmake --build --preset static-riscv64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)

# CPack would name the package after the machine it runs on.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE riscv64)

set(DATA1_MUSL_FROM_SOURCE ON)
