# musl made from Debian's own source package, for an architecture Debian 12 has no musl-dev
# for (mips, riscv64): the same version and patches musl-dev has elsewhere, built with the
# cross compiler into this build tree, once. Sets musl_prefix (include/ and lib/ below it).
#
# The source index comes through an apt configuration of this build's own, under
# musl/apt/: its sources list names the Debian archives the machine already uses, as
# deb-src, and its lists and cache stay here, so the machine's sources, lists and cache are
# left as they are, and no root is needed.
set(musl_prefix "${CMAKE_BINARY_DIR}/musl/${musl_triplet}")
if(EXISTS "${musl_prefix}/lib/libc.a")
	return()
endif()

set(musl_work "${CMAKE_BINARY_DIR}/musl/work")
set(musl_log "${CMAKE_BINARY_DIR}/musl/build.log")
file(REMOVE_RECURSE "${musl_work}")
file(MAKE_DIRECTORY "${musl_work}" "${CMAKE_BINARY_DIR}/musl/apt/lists/partial"
	"${CMAKE_BINARY_DIR}/musl/apt/cache/archives/partial" "${CMAKE_BINARY_DIR}/musl/apt/parts")
message(STATUS "Making musl for ${musl_triplet} from Debian's source package (log: ${musl_log})")

# musl_step NAME COMMAND...: runs in the work folder, the output into the log, and stops
# the configure with the log's end when it fails.
function(musl_step name)
	execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${musl_work}"
		OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
	file(APPEND "${musl_log}" "== ${name}: ${ARGN}\n${output}\n")
	if(NOT status EQUAL 0)
		string(LENGTH "${output}" length)
		if(length GREATER 2000)
			math(EXPR start "${length} - 2000")
			string(SUBSTRING "${output}" ${start} -1 output)
		endif()
		message(FATAL_ERROR "musl for ${musl_triplet}: ${name} failed:\n${output}")
	endif()
endfunction()

find_program(DATA1_APT_GET apt-get REQUIRED)
find_program(DATA1_DPKG_SOURCE dpkg-source)
if(NOT DATA1_DPKG_SOURCE)
	message(FATAL_ERROR "musl for ${musl_triplet} is made from Debian's source package, "
		"which needs dpkg-source: apt-get install dpkg-dev")
endif()
# The C compiler beside the C++ one (g++-mips-linux-gnu brings gcc-mips-linux-gnu).
string(REGEX REPLACE "g\\+\\+([^/]*)$" "gcc\\1" musl_cc "${CMAKE_CXX_COMPILER}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
	OUTPUT_VARIABLE gnu_triplet OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The Debian archives of the machine's own sources (its security and updates suites too),
# as source archives.
execute_process(COMMAND ${DATA1_APT_GET} indextargets
	--format "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(REPO_URI) $(RELEASE) $(COMPONENT)"
	"Identifier: Packages" "Origin: Debian"
	OUTPUT_VARIABLE sources RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT sources)
	message(FATAL_ERROR "musl for ${musl_triplet}: the machine's apt sources name no Debian "
		"archive that apt-get has read (run apt-get update)")
endif()
string(REGEX REPLACE "\n$" "" sources "${sources}")
string(REPLACE "\n" ";" sources "${sources}")
list(REMOVE_DUPLICATES sources)
list(JOIN sources "\n" sources)
file(WRITE "${CMAKE_BINARY_DIR}/musl/apt/sources.list" "${sources}\n")
set(apt ${DATA1_APT_GET} -q
	-o "Dir::Etc::SourceList=${CMAKE_BINARY_DIR}/musl/apt/sources.list"
	-o "Dir::Etc::SourceParts=${CMAKE_BINARY_DIR}/musl/apt/parts"
	-o "Dir::State::Lists=${CMAKE_BINARY_DIR}/musl/apt/lists"
	-o "Dir::Cache=${CMAKE_BINARY_DIR}/musl/apt/cache"
	# apt's download user could not write into a build tree under a home folder.
	-o APT::Sandbox::User=root)
musl_step("reading Debian's source index" ${apt} update)
# apt checked the files against the signed index; dpkg-source unpacks them and applies
# Debian's patches.
musl_step("fetching Debian's musl source" ${apt} source --download-only musl)
file(GLOB dsc "${musl_work}/musl_*.dsc")
musl_step("unpacking it" ${DATA1_DPKG_SOURCE} --no-check -x "${dsc}" source)

# Only the static library and its start files: the program links nothing else. musl's own
# flags (-Os), where Debian's package build passes dpkg-buildflags' -O2 -g; Debian's
# compilers make position-independent code by default, as -static-pie needs.
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
musl_step("configuring musl" ${CMAKE_COMMAND} -E chdir source
	./configure --target=${gnu_triplet} CC=${musl_cc} CROSS_COMPILE=${gnu_triplet}-
	--prefix=/ --disable-shared --disable-wrapper)
musl_step("building musl" make -C source -j${jobs})
musl_step("installing musl" make -C source install DESTDIR=${musl_work}/install)
file(REMOVE_RECURSE "${musl_prefix}")
file(RENAME "${musl_work}/install" "${musl_prefix}")
# The source index is some 20 MB, and needed no more.
file(REMOVE_RECURSE "${musl_work}" "${CMAKE_BINARY_DIR}/musl/apt/lists" "${CMAKE_BINARY_DIR}/musl/apt/cache")
