# The release archive of the windows build: `cmake --build --preset windows --target package` makes
# vlmide-VERSION-win64.zip, VERSION being the project's, which every version resource carries too
# (cmake/version_resource.cmake). Its folder holds what install.cmd copies, the two scripts, the monitoring
# examples and the operator's documentation.
#
# VLMIDE_INSTALLED_TARGETS is the one list of the programs and DLLs that ship: the archive carries them,
# vlmide-files.txt names them for install.cmd and uninstall.cmd, and tests/wine/pe_check.py holds each to the
# hardened build. A new program is one more name here (and its imports in pe_check.py).
# The tests' builds of a program (vlmide-service-sim, service_control) are not among them.
set(VLMIDE_INSTALLED_TARGETS vlmide vlstrutl VLMMDISK vlmide-dump vlmide-capture vlmide-sim vlmide-service)
# Installed beside the programs: the scheduled task's script runs the vlmide-dump.exe of its own folder.
set(VLMIDE_INSTALLED_SCRIPTS ${PROJECT_SOURCE_DIR}/examples/scripts/vlmide-textfile.cmd)
set(VLMIDE_OPERATOR_DOCS docs/windows.md docs/windows-resources.md docs/tools.md docs/json-format.md
    docs/vlmide-tools.schema.json docs/monitoring.md docs/capture.md)

# vlmide-files.txt: one file name a line, CRLF, as cmd's `for /f` reads it. install.cmd copies exactly these and
# refuses to run where the list is not beside it (the source tree); uninstall.cmd deletes what the installed copy
# names.
set(manifest "")
foreach(target IN LISTS VLMIDE_INSTALLED_TARGETS)
  string(APPEND manifest "$<TARGET_FILE_NAME:${target}>\n")
endforeach()
foreach(script IN LISTS VLMIDE_INSTALLED_SCRIPTS)
  get_filename_component(name ${script} NAME)
  string(APPEND manifest "${name}\n")
endforeach()
set(VLMIDE_FILE_LIST ${CMAKE_BINARY_DIR}/package/vlmide-files.txt)
file(GENERATE OUTPUT ${VLMIDE_FILE_LIST} CONTENT "${manifest}" NEWLINE_STYLE CRLF)

foreach(target IN LISTS VLMIDE_INSTALLED_TARGETS)
  install(FILES $<TARGET_FILE:${target}> DESTINATION .)
endforeach()
install(FILES ${VLMIDE_INSTALLED_SCRIPTS} ${VLMIDE_FILE_LIST} ${PROJECT_SOURCE_DIR}/examples/windows/install.cmd
              ${PROJECT_SOURCE_DIR}/examples/windows/uninstall.cmd
        DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/monitoring/ DESTINATION monitoring)
foreach(doc IN LISTS VLMIDE_OPERATOR_DOCS)
  install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION docs)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vlmide)
set(CPACK_PACKAGE_VENDOR Velmar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vlmide-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
