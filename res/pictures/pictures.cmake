# The program's pictures as the Qt resource "pictures" of kinetra_window, each at
# ":/pictures/<id>.png" (see Pictures.h). The PNG files are drawn by kinetra-artgen
# (generator/) and kept in the tree; rebuild them with
#   cmake --build <dir> --target kinetra-artgen
#   QT_QPA_PLATFORM=offscreen <dir>/res/kinetra-artgen res/pictures
set(kinetra_picture_ids 128 186 190 192 194 195 196 197 198 199)
set(kinetra_picture_files)
foreach(id ${kinetra_picture_ids})
    list(APPEND kinetra_picture_files ${CMAKE_CURRENT_LIST_DIR}/${id}.png)
endforeach()
qt_add_resources(kinetra_window "pictures"
    PREFIX "/pictures"
    BASE ${CMAKE_CURRENT_LIST_DIR}
    FILES ${kinetra_picture_files}
)
target_sources(kinetra_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Pictures.cpp)

add_executable(kinetra-artgen EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/generator/artgen.cpp)
target_link_libraries(kinetra-artgen PRIVATE Qt6::Gui)
target_include_directories(kinetra-artgen PRIVATE ${PROJECT_SOURCE_DIR})
