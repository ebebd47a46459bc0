# The AppKit backend of the launcher (launcher/platform/darwin), Objective-C++ with manual
# reference counting. On macOS it builds against Apple's frameworks; elsewhere against GNUstep,
# with GCC's Objective-C++ front end: one compiler and one runtime (GNUstep's libobjc is GCC's)
# for the core and the backend, so a sanitizer build instruments both alike.
if(NOT CMAKE_OBJCXX_COMPILER)
  if(APPLE)
    set(CMAKE_OBJCXX_COMPILER ${CMAKE_CXX_COMPILER})
  else()
    find_program(VARNOK_GXX NAMES g++-12 g++ REQUIRED)
    set(CMAKE_OBJCXX_COMPILER ${VARNOK_GXX})
  endif()
endif()
enable_language(OBJCXX)
set(CMAKE_OBJCXX_STANDARD 23)
set(CMAKE_OBJCXX_STANDARD_REQUIRED ON)
set(CMAKE_OBJCXX_EXTENSIONS OFF)

set(darwin_dir ${CMAKE_SOURCE_DIR}/launcher/platform/darwin)
file(GLOB appkit_srcs CONFIGURE_DEPENDS ${darwin_dir}/*.cpp ${darwin_dir}/*.mm)
list(FILTER appkit_srcs EXCLUDE REGEX "${VARNOK_OTHER_OS_SUFFIX}\\.(cpp|mm)$")
add_library(varnok_platform_appkit STATIC ${appkit_srcs})
target_include_directories(varnok_platform_appkit PUBLIC ${darwin_dir}/include ${CMAKE_SOURCE_DIR}/launcher/platform)
target_include_directories(varnok_platform_appkit PRIVATE ${darwin_dir})
target_link_libraries(varnok_platform_appkit PUBLIC varnok_launcher_bundle varnok_fs varnok_common Threads::Threads)
set_target_properties(varnok_platform_appkit PROPERTIES VARNOK_DIR ${darwin_dir})
# Manual reference counting, no blocks: the same source builds with GNUstep's runtime.
target_compile_options(varnok_platform_appkit PRIVATE $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-exceptions>)

if(APPLE)
  target_compile_options(varnok_platform_appkit PRIVATE $<$<COMPILE_LANGUAGE:OBJCXX>:-fno-objc-arc>)
  target_link_libraries(varnok_platform_appkit PUBLIC
    "-framework AppKit" "-framework Foundation" "-framework CoreServices" "-framework Carbon")
else()
  find_program(GNUSTEP_CONFIG gnustep-config REQUIRED)
  execute_process(COMMAND ${GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_HEADERS
                  OUTPUT_VARIABLE gnustep_headers OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_LIBRARIES
                  OUTPUT_VARIABLE gnustep_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_include_directories(varnok_platform_appkit SYSTEM PUBLIC ${gnustep_headers})
  target_compile_definitions(varnok_platform_appkit PUBLIC
    GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_GUI_LIBRARY=1 GNU_RUNTIME=1 _NATIVE_OBJC_EXCEPTIONS)
  # CMake 3.25 knows no language levels for GCC's Objective-C++: the level is named here.
  target_compile_options(varnok_platform_appkit PUBLIC
    $<$<COMPILE_LANGUAGE:OBJCXX>:-std=c++23 -fconstant-string-class=NSConstantString>)
  target_link_directories(varnok_platform_appkit PUBLIC ${gnustep_libs})
  target_link_libraries(varnok_platform_appkit PUBLIC gnustep-gui gnustep-base objc)
  # The stand-ins of the macOS-only calls reuse the Linux backend's process table and opener,
  # which need nothing of GTK.
  set(linux_dir ${CMAKE_SOURCE_DIR}/launcher/platform/linux)
  target_sources(varnok_platform_appkit PRIVATE ${linux_dir}/proc_table.cpp ${linux_dir}/running_apps.cpp
                                                ${linux_dir}/open_folder.cpp ${linux_dir}/desktop_env.cpp)
  target_include_directories(varnok_platform_appkit PRIVATE ${linux_dir})
  # The display is looked for before GNUstep's application is made (system_linux.cpp).
  target_link_libraries(varnok_platform_appkit PRIVATE X11)
endif()
