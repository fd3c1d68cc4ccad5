# Packs the release zip; run by the `release` target with -DDLL, -DSOURCE_DIR,
# -DOUT_DIR and -DNAME.
set(stage ${OUT_DIR}/${NAME})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
file(COPY ${DLL} DESTINATION ${stage})
file(COPY ${SOURCE_DIR}/docs/samples/plugin.txt ${SOURCE_DIR}/docs/samples/character.txt
     ${SOURCE_DIR}/docs/install.md DESTINATION ${stage})
set(zip ${OUT_DIR}/${NAME}.zip)
file(REMOVE ${zip})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${NAME}
                WORKING_DIRECTORY ${OUT_DIR} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot make ${zip}")
endif()
file(SHA256 ${zip} digest)
file(WRITE ${zip}.sha256 "${digest}  ${NAME}.zip\n")
message(STATUS "release: ${zip}")
message(STATUS "sha256:  ${digest}")
