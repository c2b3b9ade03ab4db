# At install time: the server's systemd unit, naming the server where this installation puts it. The path
# is quoted as systemd reads a command line (a backslash, a quote and "%" escaped), so that a prefix with
# spaces names the one program (systemd itself refuses some characters in a program's name, "$" among them).
#   include()d by cmake_install.cmake with ftf_layout, ftf_unit_in and ftf_unit_out set
if(ftf_layout STREQUAL games)
  set(program /usr/games/facetoface-server)
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${ftf_command_dir}/facetoface-server")
endif()
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "\"" "\\\"" program "${program}")
string(REPLACE "%" "%%" program "${program}")
if(program MATCHES "[ '\"\\\\$%]")
  set(program "\"${program}\"")
endif()
file(READ "${ftf_unit_in}" unit)
string(REPLACE "@FTF_SERVER_PROGRAM@" "${program}" unit "${unit}")
file(WRITE "${ftf_unit_out}" "${unit}")
