# Extracts a JDK's module image into DEST once: jimage extract into a temporary folder, renamed
# when complete. Used by the CTest fixtures jdk17_classes and jdk25_classes.
if(EXISTS "${DEST}/.complete")
  return()
endif()
file(REMOVE_RECURSE "${DEST}.tmp" "${DEST}")
execute_process(COMMAND "${JIMAGE}" extract --dir "${DEST}.tmp" "${MODULES}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "jimage extract of ${MODULES} failed: ${rc}")
endif()
file(RENAME "${DEST}.tmp" "${DEST}")
file(TOUCH "${DEST}/.complete")
