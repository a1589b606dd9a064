# Run by `cmake --install`: writes the application's desktop entry, naming the installed program,
# into share/applications under the install prefix. VL_SOURCE_DIR and VL_BINARY_DIR are set by the
# install code before this script.
set(program "${CMAKE_INSTALL_PREFIX}/bin/VantraLoomControlCenter")
# TryExec is a string value: a backslash is escaped. Exec is one quoted argument: \ " ` $ are
# escaped inside the quotes, then the string escape applies again, and % is doubled.
string(REPLACE "\\" "\\\\" VL_TRY_EXEC "${program}")
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(VL_EXEC "\"${quoted}\"")
set(entry "${VL_BINARY_DIR}/desktop-entry/dev.vantraloom.controlcenter.desktop")
configure_file("${VL_SOURCE_DIR}/Resources/Application/dev.vantraloom.controlcenter.desktop.in" "${entry}"
               @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${entry}")
