# Every function of the options, locks, threads, process and library services is exported with C
# linkage.
set(QVUTIL_CORE_EXPORTS
  UT_parseOption UT_getOptionValue UT_getOptionListValue UT_compareOption UT_strcasecmp
  UT_strncasecmp UT_ReadFileLine
  UT_FindFile UT_FindExePath UT_FindExeHome UT_IsFile UT_IsDirectory UT_IsExecutable
  UT_GetJava2Path UT_Spawn UT_malloc UT_free UT_realloc UT_strAlloc UT_strrstr UT_EndsWith
  UT_Fatal UT_FatalParam MallocFailed UT_ErrorMessage
  UT_Lock UT_UnLock UT_Locked UT_quicklock UT_quickunlock
  UT_MutexInit UT_MutexDestroy UT_MutexLock UT_MutexUnlock UT_mutex_trylock
  thread_recursive_mutex_init thread_recursive_mutex_destroy thread_recursive_mutex_lock
  thread_recursive_mutex_unlock
  UT_CondInit UT_CondDestroy UT_CondNotify UT_CondNotifyAll UT_CondWait
  UT_SemaphoreInit UT_SemaphoreDestroy UT_SemaphoreLock UT_SemaphoreTry UT_SemaphoreUnlock
  UT_StartThread UT_StopThread UT_SuspendSelf UT_SuspendThread UT_ResumeThread UT_CurrentThread
  UT_SetThreadLocalStorage UT_GetThreadLocalStorage UT_PlatformThreadInit UT_GetThreadLwp
  UT_LoadLibrary UT_UnloadLibrary UT_GetFunction UT_printf UT_vprintf UT_GetComputerInfo UT_SetDebug)
add_test(NAME qvutil_exports_core
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/check_exports.sh $<TARGET_FILE:qvutil> ${QVUTIL_CORE_EXPORTS})
# The library's private helpers stay inside it.
add_test(NAME qvutil_private_not_exported
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/check_hidden.sh $<TARGET_FILE:qvutil> ut_set_error ut_set_error_errno)
