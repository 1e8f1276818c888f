# Sanitizers apply to the whole tree so that the kernel layer, the host and
# the plug-in are instrumented alike.
if(VYRAIM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VYRAIM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VYRAIM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VYRAIM_SANITIZE must be empty, 'address' or 'thread'")
endif()
