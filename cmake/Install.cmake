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

# pkg-config files name their folders relative to ${pcfiledir}, the folder
# pkg-config found them in, so they hold under any install prefix. A folder
# given as an absolute path stays absolute.
set(QENN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${QENN_PC_DIR}")
  set(QENN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QENN_PC_UP "/${QENN_PC_DIR}" "/")
  string(REGEX REPLACE "/$" "" QENN_PC_UP "${QENN_PC_UP}")
  set(QENN_PC_PREFIX "\${pcfiledir}/${QENN_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(QENN_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(QENN_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
foreach(pc qemo_nnrt qemo_polnet)
  if(pc STREQUAL "qemo_nnrt" OR TARGET ${pc})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${QENN_PC_DIR})
  endif()
endforeach()
