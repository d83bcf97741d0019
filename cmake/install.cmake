# Installation and packages: a .deb on Linux, a .zip of the static .exe on Windows.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS Heatspindle heatspindle_soak RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  # The README's guides, beside it, so that its links hold where it is installed.
  install(DIRECTORY docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Heatspindle-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/heatspindle)
  install(TARGETS Heatspindle heatspindle_soak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md LICENSE DESTINATION ${doc_dir})
  # The README's guides, beside it, so that its links hold where it is installed.
  install(DIRECTORY docs/ DESTINATION ${doc_dir}/docs FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")

  # Debian wants manual pages and changelogs compressed; plain `cmake --install` gets them as well.
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/compressed)
  file(MAKE_DIRECTORY ${compressed})
  set(pages ${compressed}/Heatspindle.1.gz ${compressed}/heatspindle-soak.1.gz)
  add_custom_command(OUTPUT ${pages} ${compressed}/changelog.gz
    COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/man/Heatspindle.1 > ${compressed}/Heatspindle.1.gz
    COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/man/heatspindle-soak.1 > ${compressed}/heatspindle-soak.1.gz
    COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${compressed}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/Heatspindle.1 ${PROJECT_SOURCE_DIR}/man/heatspindle-soak.1
            ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  add_custom_target(compressed_docs ALL DEPENDS ${pages} ${compressed}/changelog.gz)
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${compressed}/changelog.gz packaging/debian/copyright DESTINATION ${doc_dir})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME heatspindle)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)  # not this machine's, which CPack would take
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # ICU is loaded at run time, so dpkg-shlibdeps cannot see it.
  string(REGEX MATCH "^[0-9]+" icu_major "${ICU_icu-uc_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libicu${icu_major}")
  if(HEATSPINDLE_SOURCE_URL)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${HEATSPINDLE_SOURCE_URL})
  endif()
  set(CPACK_PACKAGE_CONTACT "Heatspindle maintainers <maintainers@users.noreply.c-seed-8075aced.example>")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # CPack puts the summary first and indents these lines itself.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Heatspindle loads exactly the logical processors you name, fully, until it
is stopped: the first N of them, all of them, or a list of indices. It starts
one worker process per processor; each pins itself to its processor and spins
on double-precision arithmetic seeded from the kernel's random source.
.
Use it to heat and soak-test CPUs, to check cooling and throttling, or to hold
chosen cores busy while measuring something else. It honours the process's
affinity set and its cgroup CPU quota, and ends cleanly on Ctrl+C.
.
heatspindle-soak runs the load for a set time, watches every processor and
worker, and gives a verdict per processor (busy share net of steal, work
rate against its baseline, workers ended or unpinned, thermal throttling),
with a summary table, a JSON report, a CSV series, an SVG plot and a short
message for Kubernetes.")
endif()

set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VENDOR "The Heatspindle developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep chosen CPU cores fully busy")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
