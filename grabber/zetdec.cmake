# Compressed-frame decoder of network grabbers (its own target until it joins
# the client library).
add_library(imbrex_dec STATIC ${CMAKE_CURRENT_LIST_DIR}/zetdec.cpp)
target_include_directories(imbrex_dec PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(imbrex_dec PUBLIC halcyx_records zetcom tobra)
