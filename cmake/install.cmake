# Installation and the Debian package.
#
#   <prefix>/bin/kestrelway-ai-desktop
#   <prefix>/share/kestrelway-ai-desktop/resources/kestrelway-ai-server/     the local AI server project
#   <prefix>/share/kestrelway-ai-desktop/resources/kestrelway-ai-cli-proxy/  the CLI proxy, built (dist/) and its sources
#   <prefix>/share/kestrelway-ai-desktop/resources/uv                         only when KW_SHIPPED_UV names one
#   <prefix>/share/applications/com.kestrelway.ai.desktop.desktop
#   <prefix>/share/metainfo/com.kestrelway.ai.desktop.metainfo.xml
#   <prefix>/share/icons/hicolor/<size>/apps/com.kestrelway.ai.desktop.png
#
# The program finds its resources beside its own file: <bin>/../share/kestrelway-ai-desktop.
include(GNUInstallDirs)

set(KW_APP_ID "com.kestrelway.ai.desktop")
set(KW_APP_VERSION "0.1.0-alpha.4")
set(KW_RESOURCE_DIR "${CMAKE_INSTALL_DATADIR}/kestrelway-ai-desktop/resources")
set(KW_SHIPPED_UV "" CACHE FILEPATH "A uv program to ship in the resources (empty: none is shipped)")
set(KW_PACKAGE_MAINTAINER "Kestrelway AI Desktop maintainers <maintainers@kestrelway.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

if(TARGET kestrelway-ai-desktop)
  install(TARGETS kestrelway-ai-desktop RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

# The local AI server project, without local environments and caches.
install(DIRECTORY "${KW_SOURCE_DIR}/kestrelway-ai-server/"
        DESTINATION "${KW_RESOURCE_DIR}/kestrelway-ai-server"
        PATTERN ".venv" EXCLUDE
        PATTERN "__pycache__" EXCLUDE
        PATTERN "*.pyc" EXCLUDE
        PATTERN ".gitignore" EXCLUDE)

# The CLI proxy: compiled from its TypeScript sources into the build tree (the
# source tree's dist/ is the development layout's business), installed with
# its package description and sources; it needs no node_modules at run time.
set(KW_PROXY_SOURCE "${KW_SOURCE_DIR}/kestrelway-ai-cli-proxy")
set(KW_PROXY_TSC "${KW_PROXY_SOURCE}/node_modules/.bin/tsc")
set(KW_PROXY_DIST "${CMAKE_CURRENT_BINARY_DIR}/kestrelway-ai-cli-proxy-dist")
if(EXISTS "${KW_PROXY_SOURCE}/package.json")
  install(DIRECTORY "${KW_PROXY_SOURCE}/"
          DESTINATION "${KW_RESOURCE_DIR}/kestrelway-ai-cli-proxy"
          PATTERN "node_modules" EXCLUDE
          PATTERN "dist" EXCLUDE
          PATTERN ".*" EXCLUDE)
  if(EXISTS "${KW_PROXY_TSC}")
    file(GLOB KW_PROXY_TS CONFIGURE_DEPENDS "${KW_PROXY_SOURCE}/src/*.ts")
    add_custom_command(
      OUTPUT "${KW_PROXY_DIST}/index.js"
      COMMAND "${KW_PROXY_TSC}" -p "${KW_PROXY_SOURCE}/tsconfig.json" --outDir "${KW_PROXY_DIST}"
      DEPENDS ${KW_PROXY_TS} "${KW_PROXY_SOURCE}/tsconfig.json"
      COMMENT "Compiling the CLI proxy for installation")
    add_custom_target(kw_cli_proxy_dist ALL DEPENDS "${KW_PROXY_DIST}/index.js")
    install(DIRECTORY "${KW_PROXY_DIST}/" DESTINATION "${KW_RESOURCE_DIR}/kestrelway-ai-cli-proxy/dist")
  else()
    message(WARNING "kestrelway-ai-cli-proxy: no TypeScript compiler (run scripts/setup); "
                    "the installed proxy will lack dist/")
  endif()
endif()

if(KW_SHIPPED_UV)
  install(PROGRAMS "${KW_SHIPPED_UV}" DESTINATION "${KW_RESOURCE_DIR}" RENAME uv)
endif()

# Desktop integration.
install(FILES "${KW_SOURCE_DIR}/packaging/${KW_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${KW_SOURCE_DIR}/packaging/${KW_APP_ID}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(DIRECTORY "${KW_SOURCE_DIR}/icons/hicolor/"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor"
        FILES_MATCHING PATTERN "${KW_APP_ID}.png")

# The Debian package (cpack -G DEB in the build directory).
string(REPLACE "-" "~" KW_DEBIAN_VERSION "${KW_APP_VERSION}")  # a pre-release sorts before its release
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrelway-ai-desktop")
set(CPACK_PACKAGE_VERSION "${KW_APP_VERSION}")
set(CPACK_PACKAGE_VENDOR "Kestrelway")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion of the Kestrelway AI local agent service")
set(CPACK_PACKAGE_DESCRIPTION
    "Starts, watches and stops the local Kestrelway AI server, pairs phones with it by QR code, runs a proxy per AI provider and offers a PIN-guarded away mode.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${KW_DEBIAN_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs, python3, xterm | x-terminal-emulator")
include(CPack)
