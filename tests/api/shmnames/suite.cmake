# Who owns a shared-memory name: sessions of sibling and child pid namespaces,
# two copies of the library in one process, and the sweep's table of names it
# must leave and take. The program runs in a private /dev/shm of its own (a
# tmpfs in a mount namespace it makes at start, root only; without it every
# test skips), so it touches no name of the machine's and needs no resource
# lock. It is also the session program it starts again with --session.
file(GLOB shmnames_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
svapi_add_gtest_suite(NAME shmnames SOURCES ${shmnames_sources} TIMEOUT 300)
target_link_libraries(test_shmnames PRIVATE ${CMAKE_DL_LIBS})
