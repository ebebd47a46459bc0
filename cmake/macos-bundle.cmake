# The launcher as a real macOS application: VarnokQX3.app with Info.plist, the icon as .icns,
# the executable in Contents/MacOS and the updater in Contents/Resources/bin. Signed ad hoc here;
# scripts/package-macos signs it with the publisher's identity and makes the disk image.
# Built only on Apple's systems (none of this can run elsewhere).
set(VARNOK_APP ${CMAKE_BINARY_DIR}/VarnokQX3.app)
set(app_res ${VARNOK_APP}/Contents/Resources)
set(CMAKE_OSX_DEPLOYMENT_TARGET "10.15" CACHE STRING "oldest macOS the launcher runs on")

add_executable(VarnokQX3 launcher/main.cpp)
target_link_libraries(VarnokQX3 PRIVATE varnok_launcher_core varnok_platform_appkit)
target_compile_definitions(VarnokQX3 PRIVATE VARNOK_BACKEND_APPKIT=1)

# The Info.plist of the other systems' bundle, with the .icns and the oldest system named.
file(READ ${CMAKE_SOURCE_DIR}/launcher/Info.plist.in plist)
string(REPLACE "<string>VarnokQX3.png</string>" "<string>VarnokQX3.icns</string>" plist "${plist}")
string(REPLACE "</dict>" "\t<key>LSMinimumSystemVersion</key>\n\t<string>${CMAKE_OSX_DEPLOYMENT_TARGET}</string>\n</dict>"
       plist "${plist}")
file(WRITE ${CMAKE_BINARY_DIR}/Info.plist.in "${plist}")
configure_file(${CMAKE_BINARY_DIR}/Info.plist.in ${CMAKE_BINARY_DIR}/Info.plist @ONLY)

set_target_properties(VarnokQX3 PROPERTIES
  MACOSX_BUNDLE TRUE
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_BINARY_DIR}/Info.plist
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The icon: an iconset of the sizes Finder and the Dock ask for, scaled by sips, packed by iconutil.
set(iconset ${CMAKE_BINARY_DIR}/VarnokQX3.iconset)
set(icon_png ${CMAKE_SOURCE_DIR}/launcher/resources/VarnokQX3.png)
set(icon_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset})
foreach(size 16 32 128 256 512)
  math(EXPR double "${size} * 2")
  list(APPEND icon_commands
       COMMAND sips -z ${size} ${size} ${icon_png} --out ${iconset}/icon_${size}x${size}.png
       COMMAND sips -z ${double} ${double} ${icon_png} --out ${iconset}/icon_${size}x${size}@2x.png)
endforeach()
add_custom_command(OUTPUT ${app_res}/VarnokQX3.icns
                   ${icon_commands}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${app_res}
                   COMMAND iconutil -c icns ${iconset} -o ${app_res}/VarnokQX3.icns
                   DEPENDS ${icon_png} VarnokQX3)

# The window shows the PNG; the updater travels inside the bundle.
add_custom_command(OUTPUT ${app_res}/VarnokQX3.png ${app_res}/bin/varnok-update
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${app_res}/bin
                   COMMAND ${CMAKE_COMMAND} -E copy ${icon_png} ${app_res}/VarnokQX3.png
                   COMMAND ${CMAKE_COMMAND} -E copy ${varnok_bundled_updater} ${app_res}/bin/varnok-update
                   DEPENDS ${icon_png} ${varnok_bundled_updater} VarnokQX3)

# Signed last, inside out (the updater, then the bundle), ad hoc: enough to run on this Mac.
set(app_seal ${VARNOK_APP}/Contents/_CodeSignature/CodeResources)
add_custom_command(OUTPUT ${app_seal}
                   COMMAND codesign --force --sign - ${app_res}/bin/varnok-update
                   COMMAND codesign --force --sign - ${VARNOK_APP}
                   DEPENDS VarnokQX3 ${app_res}/VarnokQX3.icns ${app_res}/VarnokQX3.png ${app_res}/bin/varnok-update)
add_custom_target(VarnokQX3_bundle ALL DEPENDS ${app_seal})
