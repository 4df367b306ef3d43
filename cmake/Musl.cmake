# The static build: data1 linked against musl (Debian's musl-dev, or one made from Debian's
# source package: MuslFromSource.cmake) as a static PIE. glibc's libc.a brings its dynamic
# loader's start-up along, some 700 KiB and a dozen system calls before main; musl's start-up
# relocates the program, sets up its thread pointer and calls main. The program calls nothing
# of the C++ library, so it needs musl's headers, start files and libc.a, and libgcc.a for
# what the compiler itself calls; never libstdc++ or libgcc_s.

# Debian keeps musl beside glibc under the multiarch triplet with "gnu" made "musl":
# x86_64-linux-musl, aarch64-linux-musl, arm-linux-musleabihf, and i386-linux-musl for the
# compiler that calls itself i686-linux-gnu.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
	OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "-gnu" "-musl" musl_triplet "${multiarch}")
# Debian 12 has no musl-dev for mips (big-endian) and riscv64: their toolchain files turn
# this on, and the build makes musl from Debian's source package.
option(DATA1_MUSL_FROM_SOURCE "Make musl from Debian's source package, in the build tree" OFF)
if(DATA1_MUSL_FROM_SOURCE)
	include("${CMAKE_CURRENT_LIST_DIR}/MuslFromSource.cmake")
	set(musl_include_dir "${musl_prefix}/include")
	set(musl_library_dir "${musl_prefix}/lib")
else()
	set(musl_include_dir "/usr/include/${musl_triplet}")
	set(musl_library_dir "/usr/lib/${musl_triplet}")
endif()
set(DATA1_MUSL_INCLUDE_DIR "${musl_include_dir}" CACHE PATH
	"musl's headers, for the static build")
set(DATA1_MUSL_LIBRARY_DIR "${musl_library_dir}" CACHE PATH
	"musl's start files and libc.a, for the static build")

set(musl_package musl-dev)
if(CMAKE_CROSSCOMPILING AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
	set(musl_package "musl-dev:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
foreach(file IN ITEMS "${DATA1_MUSL_INCLUDE_DIR}/stdio.h" "${DATA1_MUSL_LIBRARY_DIR}/rcrt1.o"
		"${DATA1_MUSL_LIBRARY_DIR}/crti.o" "${DATA1_MUSL_LIBRARY_DIR}/crtn.o"
		"${DATA1_MUSL_LIBRARY_DIR}/libc.a")
	if(NOT EXISTS "${file}")
		message(FATAL_ERROR "DATA1_STATIC needs musl: apt-get install ${musl_package}")
	endif()
endforeach()

# The compiler's own headers (stddef.h, the intrinsics) stay, after musl's; glibc's go.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
	OUTPUT_VARIABLE compiler_include_dir OUTPUT_STRIP_TRAILING_WHITESPACE
	COMMAND_ERROR_IS_FATAL ANY)
# CMake's PIE link flag (-pie) would come after -static-pie and undo it, so the target asks
# for position-independent code itself.
target_compile_options(data1_options INTERFACE -fPIE -nostdinc
	"SHELL:-isystem ${DATA1_MUSL_INCLUDE_DIR}" "SHELL:-isystem ${compiler_include_dir}")

# -B puts musl's folder first where the compiler looks for start files, so -static-pie takes
# musl's rcrt1.o (which relocates the program itself), crti.o and crtn.o; crtbeginS.o and
# crtendS.o are the compiler's. -nodefaultlibs leaves out libstdc++, libm, libgcc_s and
# glibc: musl's libc.a is named by its path, with libgcc.a, since musl calls the compiler's
# helpers (arm64's long double arithmetic in printf).
target_link_options(data1_options INTERFACE -static-pie -nodefaultlibs "-B${DATA1_MUSL_LIBRARY_DIR}/"
	# GCC 12 passes this with -static-pie on x86-64, i386, arm64, s390x and ppc64el, not on
	# arm, mips or riscv64, where the linker would name its default loader (/lib/ld.so.1)
	# as the program's interpreter: a musl device has none, and the kernel would not start
	# the program. Given twice it changes nothing.
	LINKER:--no-dynamic-linker
	# No loader runs before musl's start-up and it leaves the RELRO segment writable, so
	# the marking would protect nothing and only pad the file to the next page, 64 KiB on
	# arm64, where the linker aligns for the largest page size.
	LINKER:-z,norelro)
# A group, since the two call each other: on arm, libgcc's division helpers raise SIGFPE
# through musl's raise().
target_link_libraries(data1_options INTERFACE
	"$<LINK_GROUP:RESCAN,${DATA1_MUSL_LIBRARY_DIR}/libc.a,gcc>")
