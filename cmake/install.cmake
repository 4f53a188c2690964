# Installation and the Debian package.
#
#   <prefix>/bin/kestrelway-ai-desktop
#   <prefix>/share/kestrelway-ai-desktop/resources/kestrelway-ai-server/     the local AI server project
#   <prefix>/share/kestrelway-ai-desktop/resources/kestrelway-ai-cli-proxy/  the CLI proxy, built (dist/) and its sources
#   <prefix>/share/kestrelway-ai-desktop/resources/uv                         only when KW_SHIPPED_UV names one
#   <prefix>/share/applications/com.kestrelway.ai.desktop.desktop
#   <prefix>/share/metainfo/com.kestrelway.ai.desktop.metainfo.xml
#   <prefix>/share/icons/hicolor/<size>/apps/com.kestrelway.ai.desktop.png
#   <prefix>/share/man/man1/kestrelway-ai-desktop.1.gz
#   <prefix>/share/doc/kestrelway-ai-desktop/copyright, changelog.gz
#
# (The names above are those set in cmake/identity.cmake.)
# The program finds its resources beside its own file: <bin>/../share/kestrelway-ai-desktop.
include(GNUInstallDirs)

set(KW_RESOURCE_DIR "${CMAKE_INSTALL_DATADIR}/${KW_PACKAGE_NAME}/resources")
set(KW_SHIPPED_UV "" CACHE FILEPATH "A uv program to ship in the resources (empty: none is shipped)")
set(KW_PACKAGE_MAINTAINER "${KW_PRODUCT_NAME} maintainers <maintainers@kestrelway.invalid>"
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
# The compiler is the checkout's own when scripts/setup has installed it there;
# otherwise the build installs the project's build tools into the build tree
# with `npm ci` (from the npm registry, as its lock file pins them), so a fresh
# checkout packages a working proxy. Without npm the configuration stops.
set(KW_PROXY_SOURCE "${KW_SOURCE_DIR}/kestrelway-ai-cli-proxy")
set(KW_PROXY_DIST "${CMAKE_CURRENT_BINARY_DIR}/kestrelway-ai-cli-proxy-dist")
if(EXISTS "${KW_PROXY_SOURCE}/package.json")
  install(DIRECTORY "${KW_PROXY_SOURCE}/"
          DESTINATION "${KW_RESOURCE_DIR}/kestrelway-ai-cli-proxy"
          COMPONENT cli_proxy
          PATTERN "node_modules" EXCLUDE
          PATTERN "dist" EXCLUDE
          PATTERN ".*" EXCLUDE)
  set(KW_PROXY_TOOLS_STAMP)
  if(EXISTS "${KW_PROXY_SOURCE}/node_modules/.bin/tsc")
    set(KW_PROXY_MODULES "${KW_PROXY_SOURCE}/node_modules")
  else()
    find_program(KW_NPM npm)
    if(NOT KW_NPM OR NOT EXISTS "${KW_NPM}")
      message(FATAL_ERROR
              "kestrelway-ai-cli-proxy: compiling the CLI proxy needs npm, which was not found.\n"
              "Install Node.js and npm (Debian: apt-get install nodejs npm) and configure again, "
              "or install the proxy's build tools in the checkout: cd kestrelway-ai-cli-proxy && npm ci")
    endif()
    set(KW_PROXY_TOOLS "${CMAKE_CURRENT_BINARY_DIR}/kestrelway-ai-cli-proxy-tools")
    set(KW_PROXY_MODULES "${KW_PROXY_TOOLS}/node_modules")
    set(KW_PROXY_TOOLS_STAMP "${KW_PROXY_TOOLS}/npm-ci.stamp")
    file(MAKE_DIRECTORY "${KW_PROXY_TOOLS}")
    add_custom_command(
      OUTPUT "${KW_PROXY_TOOLS_STAMP}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${KW_PROXY_SOURCE}/package.json" "${KW_PROXY_SOURCE}/package-lock.json"
              "${KW_PROXY_TOOLS}"
      COMMAND "${KW_NPM}" ci --no-audit --no-fund --loglevel=error
      COMMAND "${CMAKE_COMMAND}" -E touch "${KW_PROXY_TOOLS_STAMP}"
      WORKING_DIRECTORY "${KW_PROXY_TOOLS}"
      DEPENDS "${KW_PROXY_SOURCE}/package.json" "${KW_PROXY_SOURCE}/package-lock.json"
      COMMENT "Installing the CLI proxy's build tools (npm ci)")
  endif()
  # Its type definitions come from the same node_modules as the compiler.
  file(GLOB KW_PROXY_TS CONFIGURE_DEPENDS "${KW_PROXY_SOURCE}/src/*.ts")
  add_custom_command(
    OUTPUT "${KW_PROXY_DIST}/index.js"
    COMMAND "${KW_PROXY_MODULES}/.bin/tsc" -p "${KW_PROXY_SOURCE}/tsconfig.json" --outDir "${KW_PROXY_DIST}"
            --typeRoots "${KW_PROXY_MODULES}/@types"
    DEPENDS ${KW_PROXY_TS} "${KW_PROXY_SOURCE}/tsconfig.json" ${KW_PROXY_TOOLS_STAMP}
    COMMENT "Compiling the CLI proxy for installation")
  add_custom_target(kw_cli_proxy_dist ALL DEPENDS "${KW_PROXY_DIST}/index.js")
  install(DIRECTORY "${KW_PROXY_DIST}/" DESTINATION "${KW_RESOURCE_DIR}/kestrelway-ai-cli-proxy/dist"
          COMPONENT cli_proxy)
endif()

if(KW_SHIPPED_UV)
  install(PROGRAMS "${KW_SHIPPED_UV}" DESTINATION "${KW_RESOURCE_DIR}" RENAME uv)
endif()

# Desktop integration, the manual page, the copyright and the changelog: filled
# from the identity's variables. The package is native (made by the program's
# own makers, its version has no Debian revision), so its changelog is
# changelog.gz rather than changelog.Debian.gz.
string(REPLACE "-" "~" KW_DEBIAN_VERSION "${KW_APP_VERSION}")  # a pre-release sorts before its release
if(KW_VERSION_PRERELEASE)
  set(KW_RELEASE_TYPE "development")
else()
  set(KW_RELEASE_TYPE "stable")
endif()
# The manual page's title, and its texts with a hyphen that roff must not take for a minus.
string(TOUPPER "${KW_PACKAGE_NAME}" KW_MAN_TITLE)
string(REPLACE "-" "\\-" KW_MAN_COMMAND "${KW_PACKAGE_NAME}")
string(REPLACE "-" "\\-" KW_MAN_SUMMARY "${KW_PACKAGE_SUMMARY}")
# The changelog's date in the form Debian wants, at noon UTC of the release day.
execute_process(COMMAND date -u -R -d "${KW_RELEASE_DATE} 12:00:00 UTC"
                OUTPUT_VARIABLE KW_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(KW_PACKAGING_DIR "${KW_GENERATED_DIR}/packaging")
configure_file("${KW_SOURCE_DIR}/packaging/app.desktop.in" "${KW_PACKAGING_DIR}/${KW_APP_ID}.desktop" @ONLY)
configure_file("${KW_SOURCE_DIR}/packaging/app.metainfo.xml.in" "${KW_PACKAGING_DIR}/${KW_APP_ID}.metainfo.xml" @ONLY)
configure_file("${KW_SOURCE_DIR}/packaging/copyright.in" "${KW_PACKAGING_DIR}/copyright" @ONLY)
configure_file("${KW_SOURCE_DIR}/packaging/manual.1.in" "${KW_PACKAGING_DIR}/man/${KW_PACKAGE_NAME}.1" @ONLY)
configure_file("${KW_SOURCE_DIR}/packaging/changelog.in" "${KW_PACKAGING_DIR}/doc/changelog" @ONLY)
# gzip -9n: the most compressed, with no name or time stored, so a rebuild gives the same bytes.
find_program(KW_GZIP gzip REQUIRED)
set(KW_GZIPPED)
foreach(file IN ITEMS "man/${KW_PACKAGE_NAME}.1" "doc/changelog")
  add_custom_command(
    OUTPUT "${KW_PACKAGING_DIR}/${file}.gz"
    COMMAND "${KW_GZIP}" -9nkf "${KW_PACKAGING_DIR}/${file}"
    DEPENDS "${KW_PACKAGING_DIR}/${file}"
    COMMENT "Compressing ${file}")
  list(APPEND KW_GZIPPED "${KW_PACKAGING_DIR}/${file}.gz")
endforeach()
add_custom_target(kw_packaging_files ALL DEPENDS ${KW_GZIPPED})

install(FILES "${KW_PACKAGING_DIR}/${KW_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${KW_PACKAGING_DIR}/${KW_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${KW_PACKAGING_DIR}/man/${KW_PACKAGE_NAME}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${KW_PACKAGING_DIR}/copyright" "${KW_PACKAGING_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${KW_PACKAGE_NAME}")
install(DIRECTORY "${KW_SOURCE_DIR}/icons/hicolor/"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor"
        FILES_MATCHING PATTERN "${KW_APP_ID}.png")

# The Debian package (cpack -G DEB in the build directory).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${KW_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${KW_APP_VERSION}")
set(CPACK_PACKAGE_VENDOR "Kestrelway")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KW_PACKAGE_SUMMARY}")
# The extended description, wrapped as Debian wants it (lines under 80 columns).
set(CPACK_PACKAGE_DESCRIPTION
    "Starts, watches and stops the local Kestrelway AI server, pairs phones
with it by QR code, runs a proxy per AI provider and offers a PIN-guarded
away mode.")
# Stripped programs; the debugging symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${KW_DEBIAN_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs, python3, xterm | x-terminal-emulator")
include(CPack)
