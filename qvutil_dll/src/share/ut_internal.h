/* Private helpers shared by the utility library's units. */
#ifndef UT_INTERNAL_H
#define UT_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Stores a fixed or formatted text as the last error. Private to the library: not exported. */
void ut_set_error(const char* format, ...) __attribute__((format(printf, 1, 2), visibility("hidden")));
/* Stores "message::system text" for err, or "message::error number err" when there is none. */
void ut_set_error_errno(const char* message, int err) __attribute__((visibility("hidden")));

#ifdef __cplusplus
}
#endif

#endif
