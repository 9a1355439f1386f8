# SVAPI_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; SVAPI_SANITIZE=thread with ThreadSanitizer.
if(SVAPI_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(SVAPI_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SVAPI_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SVAPI_SANITIZE must be empty, address or thread")
endif()
