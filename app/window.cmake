# The application and the main window, added to kinetra_window.
target_sources(kinetra_window PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/Kinetra.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KinetraDlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KinetraDlgSubsystems.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PortPathEdit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WidthMap.cpp
)

# The maker's web page, opened from the link area of the main window. Only an http
# or https address is opened; empty: the link area opens nothing.
set(KINETRA_LINK_URL "" CACHE STRING "Web page opened from the main window's link area (http or https)")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/KinetraDlg.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "KINETRA_LINK_URL=\"${KINETRA_LINK_URL}\"")

# The program runs with bin/ as its working directory and finds its configuration
# and skin in ../config: the build tree and the installed tree both look like that.
install(FILES ${PROJECT_SOURCE_DIR}/config/KNT.smf DESTINATION config)
# The default data folder ("../data" beside bin/) and the chart pictures' folder.
install(DIRECTORY DESTINATION data)
install(DIRECTORY DESTINATION picture)
configure_file(${PROJECT_SOURCE_DIR}/config/KNT.smf ${CMAKE_BINARY_DIR}/config/KNT.smf COPYONLY)
cmake_language(DEFER CALL set_target_properties kinetra PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# kinetra-screenshot FOLDER: pictures of the window in both languages (scripts/screenshot.sh).
add_executable(kinetra-screenshot EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/gui/screenshot_tool.cpp)
target_compile_definitions(kinetra-screenshot PRIVATE KINETRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KINETRA_SIM_PATH="$<TARGET_FILE:kinetra-sim>")
target_include_directories(kinetra-screenshot PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(kinetra-screenshot kinetra-sim)
target_link_libraries(kinetra-screenshot PRIVATE kinetra_window Qt6::Test)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/kinetra.sh DESTINATION .)
