# Included for a cross build whose programs run here under an emulator
# (CMAKE_CROSSCOMPILING_EMULATOR, qemu-user: see cmake/toolchain-arm64.cmake).
#
# ctest and the test discovery start the test programs under the emulator
# by themselves. The tests that start the client binary, zelvo_validate or
# the http_get helper themselves get a script that runs it under the emulator, with the
# script's own path as the program's argv[0] (qemu-user's -0), so that the
# client names itself as the tests expect. Every test finds the emulator in
# ZELVO_EMULATOR, to start a copy of itself (the client as its child,
# tests/client_child.h), and to pass over the few cases that the emulator
# cannot show (tests/testutil.h).
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _zelvo_emulator)
foreach(_t zelvo_client zelvo_validate http_get)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/emulated/${_t}
    CONTENT "#!/bin/sh\nexec ${_zelvo_emulator} -0 \"$0\" \"$<TARGET_FILE:${_t}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
endforeach()
set(ZELVO_CLIENT_FOR_TESTS ${CMAKE_BINARY_DIR}/emulated/zelvo_client)
set(ZELVO_HTTP_GET_FOR_TESTS ${CMAKE_BINARY_DIR}/emulated/http_get)
set(ZELVO_VALIDATE_FOR_TESTS ${CMAKE_BINARY_DIR}/emulated/zelvo_validate)
set(ZELVO_TEST_ENV "ZELVO_EMULATOR=${_zelvo_emulator}")
