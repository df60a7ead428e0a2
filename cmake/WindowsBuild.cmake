# The Windows build (mingw-w64, scripts/windows/build.sh): the folders whose code
# builds there, each added without its default targets, and the tests that run
# under wine. The serial engine is its own file on Windows (serial/CMakeLists.txt).
# The window (app/) and the logger need more of POSIX than these folders; they
# are not built for Windows yet.
set(KINETRA_GUI OFF)
foreach(folder measure protocol res serial)
    add_subdirectory(${folder} EXCLUDE_FROM_ALL)
endforeach()

# The program folder: portable, or per user when installed under Program Files.
add_library(kinetra_folders STATIC EXCLUDE_FROM_ALL platform/ProgramFolderWin32.cpp)
target_include_directories(kinetra_folders PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kinetra_folders PUBLIC shell32 ole32 uuid)

set(KINETRA_WINDOWS_TARGETS kinetra_serial kinetra_protocol kinetra_spectrum kinetra_res kinetra_folders)

if(KINETRA_TESTS)
    enable_testing()
    # Debian's googletest sources, built with the cross compiler.
    set(KINETRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "googletest sources to build for Windows")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    add_subdirectory(${KINETRA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    include(GoogleTest)
    # Everything a test needs from the compiler is linked in, so wine finds no DLL missing.
    add_link_options(-static)

    function(kinetra_windows_test name)
        add_executable(${name} ${ARGN})
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
                                                   ${PROJECT_SOURCE_DIR}/tests/common)
        target_link_libraries(${name} PRIVATE gtest_main gmock)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES LABELS windows)
        list(APPEND KINETRA_WINDOWS_TARGETS ${name})
        set(KINETRA_WINDOWS_TARGETS ${KINETRA_WINDOWS_TARGETS} PARENT_SCOPE)
    endfunction()

    # The Qt-free unit tests that need nothing of POSIX.
    foreach(area measure spectrum protocol res)
        file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${area}/*.cpp)
        kinetra_windows_test(unit_${area} ${srcs})
    endforeach()
    target_link_libraries(unit_measure PRIVATE kinetra_measure)
    target_link_libraries(unit_spectrum PRIVATE kinetra_spectrum)
    target_link_libraries(unit_protocol PRIVATE kinetra_protocol)
    target_link_libraries(unit_res PRIVATE kinetra_res)

    # The Win32 serial engine and port list; the engine against kinetra-sim through COM ports of the wine
    # prefix (scripts/windows/test.sh makes them).
    kinetra_windows_test(windows_serial ${PROJECT_SOURCE_DIR}/tests/windows/serial_test.cpp
                                        ${PROJECT_SOURCE_DIR}/tests/windows/port_list_test.cpp)
    target_link_libraries(windows_serial PRIVATE kinetra_serial kinetra_protocol)
    kinetra_windows_test(windows_folders ${PROJECT_SOURCE_DIR}/tests/windows/program_folder_test.cpp)
    target_link_libraries(windows_folders PRIVATE kinetra_folders)
endif()

# The engine's CPU cost while a sensor streams (scripts/windows/cpu.sh), with the
# compiler's runtime linked in.
target_link_options(kinetra-stream-cpu PRIVATE -static)

# What scripts/windows/build.sh builds.
add_custom_target(kinetra_windows ALL DEPENDS ${KINETRA_WINDOWS_TARGETS})
