# Installation and the Debian package.
#
#   cmake --install build/release --prefix DIR   the two programs into DIR/bin, their manual pages
#                                                into DIR/share/man/man1, the README into
#                                                DIR/share/doc/zel-host-exchange-bench
#   cpack --config build/release/CPackConfig.cmake
#                                                zel-host-exchange-bench_<version>_<arch>.deb
#                                                (scripts/package builds what it needs and runs it)
#
# Only the programs, their pages and the README are installed: the libraries are static and
# private to the programs, and tests, benchmarks and tools for tests stay in the build tree.

include(GNUInstallDirs)

set(ZEL_PACKAGE_NAME zel-host-exchange-bench)

install(TARGETS zel_host_exchange_bench zel_make_workload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZEL_MANUAL_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZEL_PACKAGE_NAME})

# The package is built from installed files only, so `cpack` needs just the installed targets
# built, not every test and benchmark: scripts/package builds those targets before it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "benchmark of the host exchange of the zel tiled PCIe accelerator")
set(CPACK_PACKAGE_DESCRIPTION "\
zel_host_exchange_bench loads a compiled application package onto the
accelerator, replays a saved inference many times, checks every output byte
against a reference run and reports the latency of each inference. Without the
accelerator it runs end to end on an emulated one (--device emu:).
zel_make_workload writes a sample workload to run it on.")
set(CPACK_PACKAGE_CONTACT "zel maintainers <maintainers@users.noreply.c-seed-da06b662.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime dependencies are the packages of the shared libraries the programs link
# (Cap'n Proto, libelf, fmt, the C++ runtime), as dpkg-shlibdeps finds them on the build machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
