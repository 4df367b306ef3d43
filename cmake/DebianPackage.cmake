# The Debian package: cpack -G DEB in a build folder. The version is the project's unless
# CPACK_PACKAGE_VERSION (and CPACK_DEBIAN_PACKAGE_RELEASE) are set on the command line.
# Besides the program, the package holds what is installed here: a configuration for each
# web server, for the program run per request and for its FastCGI mode, the systemd units
# that hold the FastCGI socket, the documents, and debian/'s maintainer scripts.
set(DATA1_PACKAGE_MAINTAINER "data1 maintainers <data1@example.org>" CACHE STRING
	"Maintainer field of the Debian package")

# Each server's configuration from deploy/, and where under /etc Debian's server looks for
# one of its kind: FILE:PATH, PATH relative to /etc. The package ships them as they are and
# enables none: that is the operator's choice, made with the server's own command
# (lighty-enable-mod, a2enconf). Caddy has no such folder; a site imports the file by its
# path. nginx reads conf.d/ at once, but the upstream block there changes nothing until a
# site includes the FastCGI snippet that passes to it. The packaging tests read this list
# from the build folder (data1-server-files).
set(data1_server_files
	lighttpd.conf:lighttpd/conf-available/50-data1.conf
	apache2.conf:apache2/conf-available/data1.conf
	nginx.conf:nginx/snippets/data1.conf
	lighttpd-fastcgi.conf:lighttpd/conf-available/50-data1-fastcgi.conf
	apache2-fastcgi.conf:apache2/conf-available/data1-fastcgi.conf
	apache2-fcgid.conf:apache2/conf-available/data1-fcgid.conf
	nginx-fastcgi.conf:nginx/snippets/data1-fastcgi.conf
	nginx-upstream.conf:nginx/conf.d/data1-upstream.conf
	caddy-fastcgi.caddy:caddy/data1-fastcgi.caddy)
string(JOIN "\n" data1_server_files_lines ${data1_server_files})
file(CONFIGURE OUTPUT data1-server-files CONTENT "${data1_server_files_lines}\n")
# GNUInstallDirs' rule for SYSCONFDIR (/etc for the /usr prefix, PREFIX/etc for any other),
# applied when installing: `cmake --install --prefix` may name another prefix than the one
# the build was configured with. cpack installs with the /usr prefix.
install(CODE [[
	if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/*$")
		set(data1_sysconfdir /etc)
	else()
		set(data1_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
	endif()
]])
set(data1_conffiles "")
foreach(pair IN LISTS data1_server_files)
	string(REPLACE ":" ";" pair "${pair}")
	list(GET pair 0 config)
	list(GET pair 1 path)
	cmake_path(GET path PARENT_PATH folder)
	cmake_path(GET path FILENAME name)
	install(CODE "file(INSTALL \"${PROJECT_SOURCE_DIR}/deploy/${config}\"
		DESTINATION \"\${data1_sysconfdir}/${folder}\" RENAME \"${name}\"
		FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
	string(APPEND data1_conffiles "/etc/${path}\n")
endforeach()
# dpkg keeps an operator's changes to these files across upgrades and asks before replacing them.
file(CONFIGURE OUTPUT conffiles CONTENT "${data1_conffiles}")
# The units go under /usr/lib/systemd/system, where Debian 13's packages put theirs (its
# lintian calls /lib an aliased location) and Debian 12's systemd reads them too. They are
# not conffiles: an operator changes one with a drop-in (systemctl edit data1.service),
# which an upgrade leaves alone. Installed, not enabled: systemctl enable --now data1.socket
# is the operator's.
install(FILES "${PROJECT_SOURCE_DIR}/deploy/data1.socket" "${PROJECT_SOURCE_DIR}/deploy/data1.service"
	DESTINATION lib/systemd/system
	PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The static build is its own package, so that a name and version never stand for two
# different executables; it takes the place of data1.
if(DATA1_STATIC)
	set(data1_package data1-static)
	set(CPACK_DEBIAN_PACKAGE_CONFLICTS data1)
	set(CPACK_DEBIAN_PACKAGE_REPLACES data1)
	set(CPACK_DEBIAN_PACKAGE_PROVIDES data1)
else()
	set(data1_package data1)
endif()
set(CPACK_DEBIAN_PACKAGE_NAME ${data1_package})

# The documents, compressed as Debian's tools would (gzip -9n leaves out the file's name and
# date, so every build gives the same bytes): the history, which Debian names changelog.gz
# for a native package, README.md, and the manual page. debian/ holds the changelog and
# the copyright file for this package and for the source package alike.
set(data1_documents
	debian/changelog:changelog.gz
	README.md:README.md.gz
	docs/data1.8:data1.8.gz)
set(data1_compressed "")
foreach(pair IN LISTS data1_documents)
	string(REPLACE ":" ";" pair "${pair}")
	list(GET pair 0 document)
	list(GET pair 1 compressed)
	add_custom_command(OUTPUT "${compressed}"
		COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/${document}" > "${compressed}"
		DEPENDS "${PROJECT_SOURCE_DIR}/${document}")
	list(APPEND data1_compressed "${compressed}")
endforeach()
add_custom_target(data1_documents ALL DEPENDS ${data1_compressed})
# Debian's documents folder is named after the package.
install(FILES debian/copyright "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
	"${CMAKE_CURRENT_BINARY_DIR}/README.md.gz"
	DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${data1_package}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/data1.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

# lintian's overrides for every build, and the static build's besides, in the one file that
# lintian reads for the package; the source package's dh_lintian installs the first alone.
set(data1_lintian_override_files "${PROJECT_SOURCE_DIR}/debian/data1.lintian-overrides")
if(DATA1_STATIC)
	list(APPEND data1_lintian_override_files "${PROJECT_SOURCE_DIR}/debian/data1-static.lintian-overrides")
endif()
set(data1_lintian_overrides "")
foreach(overrides IN LISTS data1_lintian_override_files)
	file(READ "${overrides}" text)
	string(APPEND data1_lintian_overrides "${text}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${data1_lintian_override_files})
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides" "${data1_lintian_overrides}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides"
	DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME ${data1_package})

# The maintainer scripts are the source package's, where debhelper puts its own lines in
# place of #DEBHELPER#; here there are none.
set(data1_maintainer_scripts "")
foreach(script postinst prerm postrm)
	set(source "${PROJECT_SOURCE_DIR}/debian/data1.${script}")
	file(READ "${source}" text)
	string(REPLACE "#DEBHELPER#\n\n" "" text "${text}")
	file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/maintainer-scripts/${script}" "${text}")
	set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
	list(APPEND data1_maintainer_scripts "${CMAKE_CURRENT_BINARY_DIR}/maintainer-scripts/${script}")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${DATA1_PACKAGE_MAINTAINER}")
# The description, section and relations are the source package's, from debian/control:
# the binary paragraph's FIELD, continuation lines joined, comment lines left out.
file(READ "${PROJECT_SOURCE_DIR}/debian/control" data1_control)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/debian/control")
string(REGEX REPLACE "^.*\nPackage: data1\n" "" data1_control "${data1_control}")
string(REGEX REPLACE "(^|\n)#[^\n]*" "" data1_control "${data1_control}")
function(data1_control_field field out)
	string(REGEX MATCH "(^|\n)${field}: ([^\n]*(\n [^\n]*)*)" match "${data1_control}")
	set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()
data1_control_field(Description description)
string(FIND "${description}" "\n " long)
string(SUBSTRING "${description}" 0 ${long} CPACK_PACKAGE_DESCRIPTION_SUMMARY)
math(EXPR long "${long} + 2")
string(SUBSTRING "${description}" ${long} -1 description)
string(REPLACE "\n ." "\n" description "${description}")
string(REPLACE "\n " "\n" CPACK_PACKAGE_DESCRIPTION "${description}")
foreach(field Suggests Enhances)
	data1_control_field(${field} relations)
	string(REPLACE "\n" "" relations "${relations}")
	string(REGEX REPLACE ",  +" ", " relations "${relations}")
	string(REGEX REPLACE ", *$" "" relations "${relations}")
	string(TOUPPER ${field} name)
	set(CPACK_DEBIAN_PACKAGE_${name} "${relations}")
endforeach()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# A static executable depends on nothing, and dpkg-shlibdeps cannot read one built for
# another architecture. CPACK_DEBIAN_PACKAGE_ARCHITECTURE is left as a cross build sets it.
if(NOT DATA1_STATIC)
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/conffiles"
	${data1_maintainer_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Folders get the same mode whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
	OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Every date in the package is SOURCE_DATE_EPOCH, so two builds of one commit give the same
# bytes. When the builder has not set it, it is the commit's date, looked up when cpack runs
# (there may have been commits since the build was configured). cpack sorts the files and
# makes root their owner itself; the one thing it takes from the builder is the umask, for
# the modes of the three members of the .deb's outer ar archive (0644 with the usual 022).
file(CONFIGURE OUTPUT CPackProjectConfig.cmake @ONLY CONTENT [[
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	execute_process(
		COMMAND git -c "safe.directory=@PROJECT_SOURCE_DIR@" -C "@PROJECT_SOURCE_DIR@"
			log -1 --format=%ct
		OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE status ERROR_QUIET)
	if(status EQUAL 0 AND commit_date)
		set(ENV{SOURCE_DATE_EPOCH} "${commit_date}")
	endif()
endif()
]])
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake")
include(CPack)
