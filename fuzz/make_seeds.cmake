# Seed corpora from the real publisher (cmake -P): two release manifests and a package directory
# signed with the development key, each as a bundle and as its bare JSON document.
#   -DPUBLISH=<varnok-publish> -DKEY=<private key PEM> -DWORK=<scratch folder> -DOUT=<seed folder>
foreach(v PUBLISH KEY WORK OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "make_seeds.cmake needs -D${v}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}" "${OUT}")
foreach(d release_bundle release_document xplat_bundle xplat_document)
  file(MAKE_DIRECTORY "${OUT}/${d}")
endforeach()

# A small client laid out as a release: the required files, a seed file, music, the runtime.
set(client "${WORK}/client")
foreach(f VarnokQX3.exe START.cmd README.txt pack/root.pck pack/locale.pck pack/uiscript.pck bgm/title.mp3
          config/locale.cfg mark/guild.tga d3dx9_43.dll docs/DirectX-LICENSE.txt)
  file(WRITE "${client}/${f}" "${f}\n")
endforeach()

function(publish)
  execute_process(COMMAND "${PUBLISH}" ${ARGN} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The bundle and the document it carries, as `inspect` prints it after checking the signature.
function(keep bundle kind name)
  file(COPY_FILE "${bundle}" "${OUT}/${kind}_bundle/${name}.bundle")
  execute_process(COMMAND "${PUBLISH}" inspect "${bundle}" OUTPUT_FILE "${OUT}/${kind}_document/${name}.json"
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

publish(release --key "${KEY}" --serial 1 --client "${client}" --out "${WORK}/feed1"
        --published 2024-06-01T12:00:00Z)
keep("${WORK}/feed1/manifest.bundle" release manifest-1)
publish(release --key "${KEY}" --serial 42 --client "${client}" --out "${WORK}/feed2" --min-patcher 1.4.5
        --published "2024-06-02 08:30:00+02:00" --exclude "bgm")
keep("${WORK}/feed2/manifest.bundle" release manifest-42)

file(WRITE "${WORK}/mac.dmg" "dmg\n")
file(WRITE "${WORK}/linux.tar.xz" "tar\n")
publish(xplat --key "${KEY}" --serial 7 --min-xplat 0.2.7 --out "${WORK}/feed1"
        --package "macos=${WORK}/mac.dmg:0.3.1:11.0"
        --package "linux-x86_64=${WORK}/linux.tar.xz:0.3.1:2.31"
        --package "linux-x86_64-multilib=${WORK}/linux.tar.xz:0.3.1:2.31.0"
        --published 2024-06-01T12:00:00Z)
keep("${WORK}/feed1/xplat/xplat.bundle" xplat xplat-7)
