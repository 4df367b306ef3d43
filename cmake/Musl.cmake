# The static build: data1 linked against musl (Debian's musl-dev) as a static PIE. glibc's
# libc.a brings its dynamic loader's start-up along, some 700 KiB and a dozen system calls
# before main; musl's start-up relocates the program, sets up its thread pointer and calls
# main. The program calls nothing of the C++ library, so it needs musl's headers, start files
# and libc.a, and libgcc.a for what the compiler itself calls; never libstdc++ or libgcc_s.

# Debian keeps musl beside glibc under the GNU triplet with "gnu" made "musl":
# x86_64-linux-musl, aarch64-linux-musl, arm-linux-musleabihf.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
	OUTPUT_VARIABLE gnu_triplet OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "-gnu" "-musl" musl_triplet "${gnu_triplet}")
set(DATA1_MUSL_INCLUDE_DIR "/usr/include/${musl_triplet}" CACHE PATH
	"musl's headers, for the static build")
set(DATA1_MUSL_LIBRARY_DIR "/usr/lib/${musl_triplet}" CACHE PATH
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
target_compile_options(data1 PRIVATE -fPIE -nostdinc
	"SHELL:-isystem ${DATA1_MUSL_INCLUDE_DIR}" "SHELL:-isystem ${compiler_include_dir}")

# -B puts musl's folder first where the compiler looks for start files, so -static-pie takes
# musl's rcrt1.o (which relocates the program itself), crti.o and crtn.o; crtbeginS.o and
# crtendS.o are the compiler's. -nodefaultlibs leaves out libstdc++, libm, libgcc_s and
# glibc: musl's libc.a is named by its path, and libgcc.a follows it, since musl calls the
# compiler's helpers (arm64's long double arithmetic in printf).
target_link_options(data1 PRIVATE -static-pie -nodefaultlibs "-B${DATA1_MUSL_LIBRARY_DIR}/"
	# No loader runs before musl's start-up and it leaves the RELRO segment writable, so
	# the marking would protect nothing and only pad the file to the next page, 64 KiB on
	# arm64, where the linker aligns for the largest page size.
	LINKER:-z,norelro)
target_link_libraries(data1 PRIVATE "${DATA1_MUSL_LIBRARY_DIR}/libc.a" gcc)
