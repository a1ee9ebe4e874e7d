include(CMakePackageConfigHelpers)

install(TARGETS qemo_nnrt EXPORT qemo_nnrtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/qenn_components/qennrt
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(QENN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qemo_nnrt)
install(EXPORT qemo_nnrtTargets NAMESPACE qemo_nnrt:: DESTINATION ${QENN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qemo_nnrtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qemo_nnrtConfig.cmake INSTALL_DESTINATION ${QENN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qemo_nnrtConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qemo_nnrtConfig.cmake
  ${PROJECT_BINARY_DIR}/qemo_nnrtConfigVersion.cmake DESTINATION ${QENN_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/qemo_nnrt.pc.in ${PROJECT_BINARY_DIR}/qemo_nnrt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qemo_nnrt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
