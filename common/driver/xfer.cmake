# Frame transfer of the driver core: the frame protocols (the "FAST" type),
# grab and frame buffers, line buffers, DMA memory and its views, and memory
# pointers. Built on the kernel form of the image library, the shared records
# and the driver's OS layer; the board's grab I/O wrappers come from the
# driver core's object model.
add_library(quensa_xfer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/grab_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fast_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grab_buf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lines_buf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dma_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mem_ptr.cpp
)
target_include_directories(quensa_xfer PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quensa_xfer PUBLIC quensa_os kern pci zetcom_kern tobra_kern Threads::Threads)

# Stand-ins for the tests and the benchmarks: the grab I/O wrappers of the
# object model and the kernel service's events.
add_library(quensa_xfer_doubles OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/tests/grab_io_double.cpp
  ${PROJECT_SOURCE_DIR}/mac/driver/tests/os_event_stub.cpp
)
target_include_directories(quensa_xfer_doubles PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quensa_xfer_doubles PUBLIC quensa_xfer)

halcyx_test(quensa_xfer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/fast_protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/xfer_buffers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mem_ptr_test.cpp
  LIBS quensa_xfer quensa_xfer_doubles)
