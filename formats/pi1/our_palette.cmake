# Writes the palette of our own playfield, read from assets/palette.txt, as C++ source for the pi1
# tools, so that they know it without reading anything at run time. Lines are
#   INDEX LETTER RED GREEN BLUE (0-7) [what it is for]
# and # starts a comment line.
function(ftf_our_palette_source palette_txt out_cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${palette_txt})
  file(STRINGS ${palette_txt} lines)
  set(words "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^([0-9]+)[ \t]+[^ \t][ \t]+([0-7])[ \t]+([0-7])[ \t]+([0-7])([ \t]|$)")
      message(FATAL_ERROR "${palette_txt}: cannot read the palette line \"${line}\"")
    endif()
    set(index ${CMAKE_MATCH_1})
    if(index GREATER 15 OR DEFINED word_${index})
      message(FATAL_ERROR "${palette_txt}: colour ${index} is not one of 0 to 15 or comes twice")
    endif()
    set(word_${index} "0x0${CMAKE_MATCH_2}${CMAKE_MATCH_3}${CMAKE_MATCH_4}")
  endforeach()
  foreach(index RANGE 15)
    if(NOT DEFINED word_${index})
      message(FATAL_ERROR "${palette_txt}: colour ${index} is missing")
    endif()
    string(APPEND words "    ${word_${index}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out_cpp} CONTENT
"// Made by the build from assets/palette.txt; edit that file instead.
#include \"rgb_picture.h\"

namespace pi1 {

const Palette ourPalette = {
${words}};

} // namespace pi1
" @ONLY)
endfunction()
