# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS): CPack's Debian generator
# calls ldconfig from maintainer scripts of a package with a shared library in /usr/lib; Debian
# registers libraries with dpkg's ldconfig trigger instead (lintian's maintscript-calls-ldconfig
# and lacks-ldconfig-trigger). The library's package is built again with the trigger and without
# the scripts, which do nothing else, and with its shlibs file, so that programs built against
# it depend on it (CPack's own would also look for a version in the name of every plugin of
# the other packages, and warn that a plugin has none, which is as it should be).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^libileaf[0-9]+_.*\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  string(REGEX REPLACE "^(libileaf([0-9]+))_.*" "\\1;\\2" package "${name}")
  list(GET package 0 package_name)
  list(GET package 1 soversion)
  file(WRITE ${tree}/DEBIAN/shlibs
       "libileaf ${soversion} ${package_name} (>= ${CPACK_PACKAGE_VERSION})\n")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
