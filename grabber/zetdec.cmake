# Compressed-frame decoder of network grabbers (its own target until it joins
# the client library).
halcyx_library(imbrex_dec STATIC ${CMAKE_CURRENT_LIST_DIR}/zetdec.cpp)
target_link_libraries(imbrex_dec PUBLIC halcyx_records zetcom tobra)
