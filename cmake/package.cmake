# The Debian package (`cpack -G DEB` in the build folder): the program and the files of
# packaging/ installed under /usr, its dependencies read from the binary by
# dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbrook-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quillbrook)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QB_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The player's video and audio codecs beyond what the web view itself depends on.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gstreamer1.0-libav)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "minimal, native BitTorrent client")
# CPack puts the summary on the first line and this text under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quillbrook Client downloads and shares files over BitTorrent in a desktop
window. Torrents are added from magnet links or .torrent files, with a choice
of files and destination; they can be paused, resumed and removed, and their
audio and video files played while they download. The program also creates
new .torrent files, and opens the magnet links and .torrent files that the
desktop hands to it.")
# Directories and files as Debian expects them, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
