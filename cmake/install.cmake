# The install layout, for any prefix (cmake --install build --prefix ~/.local):
#   {prefix}/lib/quorvane-launcher/       the program folder: the program and its marker, exactly
#                                         what a release archive holds (component "program")
#   {prefix}/bin/quorvane-launcher        a relative link to the program in it
#   {prefix}/share/applications/com.mossbury.lantern.desktop
#   {prefix}/share/icons/hicolor/{N}x{N}/apps/com.mossbury.lantern.png, scalable/apps/….svg
set(lantern_install_files ${CMAKE_BINARY_DIR}/install-files)
set(lantern_program_dir lib/${LANTERN_PROGRAM_FOLDER})

# The marker names the folder as this launcher's program folder: the self-updater replaces no
# folder without it. Its first line is the application identifier.
file(CONFIGURE OUTPUT ${lantern_install_files}/${LANTERN_PROGRAM_MARKER} CONTENT
  "${LANTERN_APP_ID}\nThe program folder of Mossbury’s Lantern. Its self-updater replaces this whole folder: keep nothing else in it.\n")
install(TARGETS quorvane-launcher RUNTIME DESTINATION ${lantern_program_dir} COMPONENT program)
install(FILES ${lantern_install_files}/${LANTERN_PROGRAM_MARKER}
  DESTINATION ${lantern_program_dir} COMPONENT program)

file(MAKE_DIRECTORY ${lantern_install_files}/bin)
file(CREATE_LINK ../${lantern_program_dir}/quorvane-launcher
  ${lantern_install_files}/bin/quorvane-launcher SYMBOLIC)
install(FILES ${lantern_install_files}/bin/quorvane-launcher DESTINATION bin COMPONENT desktop)

# The desktop entry starts the program by its installed path, known only at install time.
install(CODE "set(LANTERN_APP_ID \"${LANTERN_APP_ID}\")
  set(lantern_desktop_template \"${PROJECT_SOURCE_DIR}/cmake/desktop-entry.in\")
  set(lantern_desktop_out \"${lantern_install_files}/${LANTERN_APP_ID}.desktop\")"
  COMPONENT desktop)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-desktop-entry.cmake COMPONENT desktop)

# The painted application icon, committed as an icon-theme tree
# ({tree}/hicolor/{N}x{N}/apps/{id}.png, …/scalable/apps/{id}.svg).
set(lantern_icon_tree ${PROJECT_SOURCE_DIR}/packages/runtimes/launcher-main/icons)
install(DIRECTORY ${lantern_icon_tree}/hicolor DESTINATION share/icons COMPONENT desktop)
