# Part of `cmake --install`: writes the desktop entry with the program's installed path and
# installs it. Exec quotes the path, escaping what the desktop entry format reserves.
set(lantern_exec "${CMAKE_INSTALL_PREFIX}/bin/quorvane-launcher")
foreach(c "\\" "\"" "`" "$")
  string(REPLACE "${c}" "\\${c}" lantern_exec "${lantern_exec}")
endforeach()
string(REPLACE "\\" "\\\\" lantern_exec "${lantern_exec}")
string(REPLACE "%" "%%" lantern_exec "${lantern_exec}")
set(LANTERN_DESKTOP_EXEC "\"${lantern_exec}\"")
configure_file("${lantern_desktop_template}" "${lantern_desktop_out}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  FILES "${lantern_desktop_out}")
