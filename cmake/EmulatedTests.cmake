# Included for a cross build whose programs run here under an emulator
# (CMAKE_CROSSCOMPILING_EMULATOR, qemu-user: see cmake/toolchain-arm64.cmake).
#
# ctest and the test discovery start the test programs under the emulator
# by themselves. The tests start the client themselves, through the
# isolation script, env or sh: they get scripts that run it under the
# emulator, with the script's own path as the client's argv[0] (qemu-user's
# -0), so that the client names itself as the tests expect. Every test
# finds the emulator in ZELVO_EMULATOR, to start a copy of itself, and to
# pass over the few cases that the emulator cannot show (tests/testutil.h).
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _zelvo_emulator)
foreach(_t zelvo_client zelvo_client_test_limits)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/emulated/${_t}
    CONTENT "#!/bin/sh\nexec ${_zelvo_emulator} -0 \"$0\" \"$<TARGET_FILE:${_t}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
endforeach()
set(ZELVO_CLIENT_FOR_TESTS ${CMAKE_BINARY_DIR}/emulated/zelvo_client)
set(ZELVO_TEST_LIMITS_FOR_TESTS ${CMAKE_BINARY_DIR}/emulated/zelvo_client_test_limits)
set(ZELVO_TEST_ENV "ZELVO_EMULATOR=${_zelvo_emulator}")
