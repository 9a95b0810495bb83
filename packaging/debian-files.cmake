# Run by CPack after it has installed the package's files into its staging
# directory, before it makes the Debian package of them: adds and shapes what
# Debian asks of a package beyond the installed files, as its own packaging
# tools would (the copyright file, the compressed changelog and manual page,
# the logrotate file, the binary stripped of sections it does not need).
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(src "${CPACK_VELKA_PACKAGING_DIR}")
set(usr "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${usr}/${CPACK_VELKA_DOCDIR}")
if(NOT EXISTS "${usr}/${CPACK_VELKA_BINDIR}/velka")
  message(FATAL_ERROR "debian-files: no velka in the staging directory ${stage}")
endif()

# gzip -9n: the best compression, and no name or time stamp in the header,
# so that the same sources make the same package.
function(velka_gzip from to)
  execute_process(COMMAND gzip -9nc "${from}" OUTPUT_FILE "${to}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "debian-files: gzip ${from}: ${rc}")
  endif()
  file(CHMOD "${to}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

set(page "${usr}/${CPACK_VELKA_MANDIR}/man1/velka.1")
velka_gzip("${page}" "${page}.gz")
file(REMOVE "${page}")

file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${src}/copyright" "${doc}/copyright")
file(CHMOD "${doc}/copyright" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
velka_gzip("${src}/changelog" "${doc}/changelog.gz")

file(MAKE_DIRECTORY "${stage}/etc/logrotate.d")
file(COPY_FILE "${src}/velka.logrotate" "${stage}/etc/logrotate.d/velka")
file(CHMOD "${stage}/etc/logrotate.d/velka"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# CPack strips the symbols; the compiler's notes and comment go as well.
if(CPACK_VELKA_STRIP)
  execute_process(COMMAND "${CPACK_VELKA_STRIP}" --remove-section=.comment --remove-section=.note
                          "${usr}/${CPACK_VELKA_BINDIR}/velka"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "debian-files: strip: ${rc}")
  endif()
endif()
