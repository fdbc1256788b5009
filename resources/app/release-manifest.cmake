# Run by CPack on the staged tree before it is packed: lists every file of the release in
# .corvane-release, so the updater replaces a folder only when it holds nothing but a release.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(SORT files)
list(APPEND files ".corvane-release")
list(JOIN files "\n" text)
file(WRITE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/.corvane-release" "${text}\n")
