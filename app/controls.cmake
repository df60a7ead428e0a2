# The program's custom controls: the value list and the chart toolbar window.
target_sources(kinetra_window PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/MyListCtrl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ToolbarDlg.cpp
)
