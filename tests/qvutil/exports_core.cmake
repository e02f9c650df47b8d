# Every function of the options, locks, threads, process and library services is exported with C
# linkage.
set(QVUTIL_CORE_EXPORTS
  UT_parseOption UT_getOptionValue UT_getOptionListValue UT_compareOption UT_strcasecmp
  UT_strncasecmp UT_ReadFileLine
  UT_FindFile UT_FindExePath UT_FindExeHome UT_IsFile UT_IsDirectory UT_IsExecutable
  UT_GetJava2Path UT_Spawn UT_malloc UT_free UT_realloc UT_strAlloc UT_strrstr UT_EndsWith
  UT_Fatal UT_FatalParam MallocFailed UT_ErrorMessage)
add_test(NAME qvutil_exports_core
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:qvutil> ${QVUTIL_CORE_EXPORTS})
