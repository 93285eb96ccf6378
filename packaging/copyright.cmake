# cmake -DLICENSE=LICENSE -DCONTACT="Name <address>" -DOUT=copyright -P copyright.cmake
# The package's copyright file in Debian's machine-readable format, made from LICENSE: its
# copyright line, and its text as the Expat (MIT) licence's.
file(STRINGS ${LICENSE} lines)
set(holder "")
set(text "")
set(body FALSE)
foreach(l IN LISTS lines)
  if(l MATCHES "^Copyright \\(c\\) (.+)$")
    set(holder ${CMAKE_MATCH_1})
    set(body TRUE)
  elseif(body)
    if(l STREQUAL "")
      if(NOT text STREQUAL "") # a paragraph break
        string(APPEND text " .\n")
      endif()
    else()
      string(APPEND text " ${l}\n")
    endif()
  endif()
endforeach()
if(holder STREQUAL "" OR text STREQUAL "")
  message(FATAL_ERROR "${LICENSE}: no copyright line or no text after it")
endif()
file(WRITE ${OUT}
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: vornal-loader\n"
     "Upstream-Contact: ${CONTACT}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     "\n"
     "License: Expat\n"
     "${text}")
