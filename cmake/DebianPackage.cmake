# The Debian package: cpack -G DEB in a build folder. The version is the project's unless
# CPACK_PACKAGE_VERSION (and CPACK_DEBIAN_PACKAGE_RELEASE) are set on the command line.
set(DATA1_PACKAGE_MAINTAINER "data1 maintainers <data1@example.org>" CACHE STRING
	"Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${DATA1_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION
	"data1 is started by a web server for each request, through the Common Gateway\n"
	"Interface, and writes a JSON record with a content-type header. It reads no\n"
	"argument, environment or file, so every request gets the same 77 bytes.\n"
	"The package installs it where Debian's web servers look for CGI programs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
