# The Debian package: cpack -G DEB in a build folder. The version is the project's unless
# CPACK_PACKAGE_VERSION (and CPACK_DEBIAN_PACKAGE_RELEASE) are set on the command line.
# Besides the program, the package holds what is installed here: a configuration for each
# web server, for the program run per request and for its FastCGI mode, the systemd units
# that hold the FastCGI socket, the copyright file and the changelog.
set(DATA1_PACKAGE_MAINTAINER "data1 maintainers <data1@example.org>" CACHE STRING
	"Maintainer field of the Debian package")

# Each server's configuration from deploy/, and where under /etc Debian's server looks for
# one of its kind. The package ships them as they are and enables none: that is the
# operator's choice, made with the server's own command (lighty-enable-mod, a2enconf).
# Caddy has no such folder; a site imports the file by its path.
set(data1_server_configs deploy/lighttpd.conf deploy/apache2.conf deploy/nginx.conf
	deploy/lighttpd-fastcgi.conf deploy/apache2-fastcgi.conf deploy/nginx-fastcgi.conf
	deploy/caddy-fastcgi.caddy)
set(data1_server_config_paths
	lighttpd/conf-available/50-data1.conf
	apache2/conf-available/data1.conf
	nginx/snippets/data1.conf
	lighttpd/conf-available/50-data1-fastcgi.conf
	apache2/conf-available/data1-fastcgi.conf
	nginx/snippets/data1-fastcgi.conf
	caddy/data1-fastcgi.caddy)
# GNUInstallDirs' rule for SYSCONFDIR (/etc for the /usr prefix, PREFIX/etc for any other),
# applied when installing: `cmake --install --prefix` may name another prefix than the one
# the build was configured with. cpack installs with the /usr prefix.
install(CODE [[
	if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/*$")
		set(data1_sysconfdir /etc)
		set(data1_systemd_unitdir /lib/systemd/system)
	else()
		set(data1_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
		set(data1_systemd_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
	endif()
]])
set(data1_conffiles "")
foreach(config path IN ZIP_LISTS data1_server_configs data1_server_config_paths)
	cmake_path(GET path PARENT_PATH folder)
	cmake_path(GET path FILENAME name)
	install(CODE "file(INSTALL \"${PROJECT_SOURCE_DIR}/${config}\"
		DESTINATION \"\${data1_sysconfdir}/${folder}\" RENAME \"${name}\"
		FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
	string(APPEND data1_conffiles "/etc/${path}\n")
endforeach()
# dpkg keeps an operator's changes to these files across upgrades and asks before replacing them.
file(CONFIGURE OUTPUT conffiles CONTENT "${data1_conffiles}")
# The units go where Debian 12's packages put theirs, and are not conffiles: an operator
# changes one with a drop-in (systemctl edit data1.service), which an upgrade leaves alone.
# Installed, not enabled: systemctl enable --now data1.socket is the operator's.
install(CODE "file(INSTALL \"${PROJECT_SOURCE_DIR}/deploy/data1.socket\"
	\"${PROJECT_SOURCE_DIR}/deploy/data1.service\" DESTINATION \"\${data1_systemd_unitdir}\"
	FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")

# Debian names a native package's history changelog.gz. gzip -n leaves out the file's name
# and date, so every build compresses it to the same bytes.
add_custom_command(OUTPUT changelog.gz
	COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/deploy/debian/changelog" changelog
	COMMAND gzip -9nf changelog
	DEPENDS "${PROJECT_SOURCE_DIR}/deploy/debian/changelog"
	VERBATIM)
add_custom_target(data1_changelog ALL DEPENDS changelog.gz)
install(FILES deploy/debian/copyright "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
	DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# lintian's overrides for every build, and the static build's besides, in the one file that
# lintian reads for the package.
set(data1_lintian_override_files "${PROJECT_SOURCE_DIR}/deploy/debian/lintian-overrides")
if(DATA1_STATIC)
	list(APPEND data1_lintian_override_files "${PROJECT_SOURCE_DIR}/deploy/debian/static.lintian-overrides")
endif()
set(data1_lintian_overrides "")
foreach(overrides IN LISTS data1_lintian_override_files)
	file(READ "${overrides}" text)
	string(APPEND data1_lintian_overrides "${text}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${data1_lintian_override_files})
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides" "${data1_lintian_overrides}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides"
	DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME data1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${DATA1_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION
	"data1 is started by a web server for each request, through the Common Gateway\n"
	"Interface, and writes a JSON record with a content-type header. Every request,\n"
	"whatever its method, path, query or body, gets the same 77 bytes.\n"
	"Started on a listening socket, it is instead one long-lived FastCGI responder\n"
	"that gives every request the same record.\n"
	"The package installs it where Debian's web servers look for CGI programs, with\n"
	"a configuration for lighttpd, Apache httpd, nginx and Caddy that none of them\n"
	"reads until it is enabled, and systemd units for the FastCGI socket, not\n"
	"enabled.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# One of these runs the program or reaches its FastCGI mode (nginx runs no CGI program itself:
# fcgiwrap does, or nginx reaches the FastCGI socket, as Caddy does); the package adds a
# configuration to each server it enhances.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2 | nginx | caddy | fcgiwrap")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "lighttpd, apache2, nginx, caddy")
# A static executable depends on nothing, and dpkg-shlibdeps cannot read one built for
# another architecture. CPACK_DEBIAN_PACKAGE_ARCHITECTURE is left as a cross build sets it.
if(NOT DATA1_STATIC)
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/conffiles")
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
