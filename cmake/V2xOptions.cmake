# Compiler flags shared by every target of ours.

set(V2X_WARNINGS -Wall -Wextra)
if(V2X_WERROR)
  list(APPEND V2X_WARNINGS -Werror)
endif()

if(V2X_SANITIZE)
  add_compile_options(-fsanitize=${V2X_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${V2X_SANITIZE})
  if(V2X_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(V2X_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "V2X_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
